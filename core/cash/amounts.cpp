#include "core/cash/amounts.hpp"

#include <cmath>
#include <cstdio>

#include "core/base/ids.hpp"

namespace tarveno {

Status require_sane_amount(double amount) {
    if (!std::isfinite(amount) || std::fabs(amount) > kMaxMoneyAmount)
        return fail(CoreError::validation(std::string(kInvalidAmountText)));
    return {};
}

std::string new_money_id(std::string_view prefix) {
    return new_prefixed_uuid(prefix);
}

std::string fixed_amount(double value, int decimals) {
    if (decimals < 0) decimals = 0;
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string out(buf);
    // "-0.00" reads as a debt where there is none.
    if (!out.empty() && out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos)
        out.erase(0, 1);
    return out;
}

}  // namespace tarveno

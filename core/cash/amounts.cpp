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
    std::string hex = new_uuid_hex();
    std::string out(prefix);
    out.reserve(prefix.size() + 36);
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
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

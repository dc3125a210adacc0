/*
 * Bounds incoming amounts and makes row identifiers, without touching the database.
 */
#include "core/cash/amounts.hpp"

#include <cmath>

#include "core/base/ids.hpp"

namespace tarveno {

Status require_sane_amount(double amount) {
    // NaN compares false with any bound, so isfinite must catch it.
    if (!std::isfinite(amount) || std::fabs(amount) > kMaxMoneyAmount)
        return fail(CoreError::validation(std::string(kInvalidAmountText)));
    return {};
}

std::string new_money_id(std::string_view prefix) {
    return new_prefixed_uuid(prefix);
}

}  // namespace tarveno

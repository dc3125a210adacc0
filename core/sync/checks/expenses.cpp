/*
 * Checks a pulled expense before it is written: the amount first, then the treasury account if one
 * is named.
 */
#include "core/sync/checks/expenses.hpp"

#include <cmath>

#include "core/base/json.hpp"

namespace tarveno {

CheckOutcome validate_expense(db::Connection& conn, std::string_view commerce_id,
                              const std::optional<std::string>& treasury_account_id, double amount) {
    if (!std::isfinite(amount) || !(amount > 0))
        return std::unexpected(CheckRejection::invalid("montant de dépense invalide (" + plain_number(amount) + ")"));
    // An absent or empty account id skips the lookup, so an expense without an account passes on
    // its amount alone.
    if (treasury_account_id && !treasury_account_id->empty())
        return check_reference(conn, "treasury_accounts", *treasury_account_id, commerce_id, "compte");
    return {};
}

}  // namespace tarveno

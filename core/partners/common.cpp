/*
 * Holds the steps that customer and purchase operations run before they write: the caller check,
 * the commerce's rounding scale, and small conversions of amounts and account ids.
 */
#include "core/partners/common.hpp"

#include <cmath>

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/cash/amounts.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno::partners {

Status check_caller(db::Connection& conn, const MemberContext& caller, PermissionKey key) {
    TV_TRY(require_permission(conn, caller, key));
    // Reached only once the permission is granted, so a caller without it gets the permission
    // error even when the commerce is deleted.
    return ensure_commerce_not_deleted(conn, caller.commerce_id);
}

Result<MoneyScale> money_scale_of(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(const int decimals, commerce_currency_decimals(conn, commerce_id));
    return MoneyScale::of(decimals);
}

std::string shortest_amount(double amount) {
    return plain_number(amount);
}

std::optional<std::string> named_account(const std::optional<std::string>& account_id) {
    // Folds an empty text into nullopt.
    if (!account_id || account_id->empty()) return std::nullopt;
    return account_id;
}

}  // namespace tarveno::partners

#include "core/partners/common.hpp"

#include <cmath>

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/cash/amounts.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/periods.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::partners {

Status check_caller(db::Connection& conn, const MemberContext& caller, PermissionKey key) {
    TV_TRY(require_permission(conn, caller, key));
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
    if (!account_id || account_id->empty()) return std::nullopt;
    return account_id;
}

Status set_due_date(db::Connection& conn, const MemberContext& caller, PermissionKey key, std::string_view table,
                    std::string_view entity_type, std::string_view id, const std::optional<std::string>& due_date,
                    std::string_view missing_text) {
    TV_TRY(check_caller(conn, caller, key));
    std::optional<std::string_view> text;
    if (due_date) text = *due_date;
    TV_TRY_ASSIGN(std::optional<std::string> date, parse_date_param(text));
    const std::string now = now_rfc3339();
    // Two fixed statements: the table name is never built from input.
    const std::string_view sql =
        table == "customer_credits"
            ? "UPDATE customer_credits SET due_date=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4"
            : "UPDATE supplier_debts SET due_date=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4";
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            TV_TRY(db::execute(conn, sql, id, date, now, caller.commerce_id));
            if (conn.changes() == 0) return fail(CoreError::validation(std::string(missing_text)));
            return {};
        },
        [&] {
            std::optional<std::string_view> stored;
            if (date) stored = *date;
            return sync::capture_due_date(conn, caller.commerce_id, entity_type, id, stored, now);
        });
}

}  // namespace tarveno::partners

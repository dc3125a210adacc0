/*
 * Creates customers and replaces their fields, writing each row together with its change record.
 * Both operations go through the same steps: the name and the raw ceiling are checked first, then
 * the caller, and only then does sync::edit_with_capture get two functions, one for the row and
 * one for its record. An update can need a second permission, which depends on the stored ceiling
 * and is therefore decided inside the edit.
 */
#include "core/partners/customers.hpp"

#include <cmath>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/commerce/money.hpp"
#include "core/cash/amounts.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/single_row_edit.hpp"

namespace tarveno {

namespace {

// Gives back the trimmed name, and that is what both operations store and return: "  Awa " is kept
// as "Awa", and a name made of spaces is refused.
Result<std::string> required_name(std::string_view name) {
    std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return fail(CoreError::validation(std::string(kClientNameRequiredText)));
    return trimmed;
}

std::string group_of(const ClientFields& fields) {
    return fields.group_name ? *fields.group_name : std::string(kDefaultClientGroup);
}

}  // namespace

double client_credit_ceiling(const std::optional<double>& credit_limit) {
    // Written as !(x > 0) so that NaN, which fails every comparison, also ends up as 0. So -50 and
    // infinity give 0, while 1500.1234 gives 1500.123.
    if (!credit_limit || !(*credit_limit > 0) || !std::isfinite(*credit_limit)) return 0.0;
    // Money columns hold three decimals at most.
    return round_to_grid(*credit_limit);
}

Result<ClientWritten> create_client(db::Connection& conn, const MemberContext& caller,
                                    const ClientFields& fields) {
    TV_TRY_ASSIGN(std::string name, required_name(fields.name));
    // Checks the value as received, because client_credit_ceiling would turn an infinite one into
    // 0 without an error.
    if (fields.credit_limit) TV_TRY(require_sane_amount(*fields.credit_limit));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::CreateSale));
    const std::string id = new_money_id("CL-");
    // One time serves the row's created_at and updated_at (both ?10) and the change record.
    const std::string now = now_rfc3339();
    const std::string group = group_of(fields);
    const double ceiling = client_credit_ceiling(fields.credit_limit);
    TV_TRY(sync::edit_with_capture(
        conn,
        [&] {
            return db::execute(conn,
                               "INSERT INTO clients\n"
                               " (id, commerce_id, name, phone, email, city, group_name, credit_limit, note,"
                               " created_at, updated_at)\n"
                               " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
                               id, caller.commerce_id, name, fields.phone, fields.email, fields.city, group,
                               ceiling, fields.note, now);
        },
        [&] { return sync::capture_client(conn, caller.commerce_id, id, "insert", now); }));
    return ClientWritten{id, name};
}

Result<ClientWritten> update_client(db::Connection& conn, const MemberContext& caller, std::string_view id,
                                    const ClientFields& fields) {
    TV_TRY_ASSIGN(std::string name, required_name(fields.name));
    if (fields.credit_limit) TV_TRY(require_sane_amount(*fields.credit_limit));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::CreateSale));
    const std::string now = now_rfc3339();
    const std::string group = group_of(fields);
    const double ceiling = client_credit_ceiling(fields.credit_limit);
    // The stored ceiling is read under the write lock, so the comparison that
    // decides the second permission sees the value the update replaces.
    TV_TRY(sync::edit_with_capture(
        conn,
        [&]() -> Status {
            db::Stmt st = conn.prepare("SELECT credit_limit FROM clients WHERE id=?1 AND commerce_id=?2");
            st.bind_all(id, caller.commerce_id);
            TV_TRY_ASSIGN(bool found, st.step());
            if (!found) return fail(CoreError::not_found());
            const double stored = st.f64(0);
            TV_TRY_ASSIGN(const MoneyScale scale, partners::money_scale_of(conn, caller.commerce_id));
            // A cut counts as much as a rise. An absent ceiling is 0 here, so leaving it out for a
            // customer whose stored ceiling is 1000 is a change of 1000 and needs the second
            // permission. A difference within the tolerance does not.
            if (std::fabs(ceiling - stored) > scale.tolerance) {
                TV_TRY(require_permission(conn, caller, PermissionKey::ViewReports));
            }
            TV_TRY(db::execute(conn,
                               "UPDATE clients SET name=?2,phone=?3,email=?4,city=?5,group_name=?6,\n"
                               " credit_limit=?7,note=?8,updated_at=?9 WHERE id=?1 AND commerce_id=?10",
                               id, name, fields.phone, fields.email, fields.city, group, ceiling, fields.note, now,
                               caller.commerce_id));
            // changes() speaks of the latest statement, so it has to be read straight after the
            // UPDATE, before the capture writes anything.
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&] { return sync::capture_client(conn, caller.commerce_id, id, "update", now); }));
    return ClientWritten{std::string(id), name};
}

}  // namespace tarveno

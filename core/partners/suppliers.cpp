/*
 * Inserts or updates a supplier row and pairs each write with a change record for sync. Both paths
 * keep one order: trim and check the name, check the caller's permission, then hand the row edit
 * and its capture to sync::edit_with_capture. The first failure ends the call, so a blank name or
 * a refused caller writes nothing.
 */
#include "core/partners/suppliers.hpp"

#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/capture/supplier.hpp"

namespace tarveno {

namespace {

// Returns the trimmed name, which callers store and answer instead of the raw field: "  Acme "
// becomes "Acme", and a name of spaces alone is a validation error.
Result<std::string> required_name(std::string_view name) {
    std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return fail(CoreError::validation(std::string(kSupplierNameRequiredText)));
    return trimmed;
}

}  // namespace

Result<SupplierWritten> create_supplier(db::Connection& conn, const MemberContext& caller,
                                        const SupplierFields& fields) {
    TV_TRY_ASSIGN(std::string name, required_name(fields.name));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::ManageProducts));
    const std::string id = new_money_id("SUP-");
    // One timestamp serves created_at, updated_at (both bound to ?9) and the change record, so the
    // three agree.
    const std::string now = now_rfc3339();
    TV_TRY(sync::edit_with_capture(
        conn,
        [&] {
            return db::execute(conn,
                               "INSERT INTO suppliers\n"
                               " (id, commerce_id, name, phone, email, city, category, note, created_at, updated_at)\n"
                               " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
                               id, caller.commerce_id, name, fields.phone, fields.email, fields.city,
                               fields.category, fields.note, now);
        },
        [&] { return sync::capture_supplier(conn, caller.commerce_id, id, "insert", now); }));
    return SupplierWritten{id, name};
}

Result<SupplierWritten> update_supplier(db::Connection& conn, const MemberContext& caller, std::string_view id,
                                        const SupplierFields& fields) {
    TV_TRY_ASSIGN(std::string name, required_name(fields.name));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::ManageProducts));
    const std::string now = now_rfc3339();
    TV_TRY(sync::edit_with_capture(
        conn,
        [&]() -> Status {
            TV_TRY(db::execute(conn,
                               "UPDATE suppliers SET name=?2, phone=?3, email=?4, city=?5, category=?6, note=?7,"
                               " updated_at=?8\n WHERE id=?1 AND commerce_id=?9",
                               id, name, fields.phone, fields.email, fields.city, fields.category, fields.note,
                               now, caller.commerce_id));
            // Zero changed rows means no supplier matched both id and commerce. Read the count
            // right after the UPDATE, before another statement replaces it; failing here keeps an
            // update that touched nothing from being reported as done.
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&] { return sync::capture_supplier(conn, caller.commerce_id, id, "update", now); }));
    return SupplierWritten{std::string(id), name};
}

}  // namespace tarveno

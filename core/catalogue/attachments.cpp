/*
 * Stores images on purchases, expenses and supplier debts, with the owner's type deciding which
 * permission a change needs. attachment_owner_table is the centre: it turns the type into a table
 * and a permission, and the other functions go through it before they write or list a row. Adding
 * and deleting pair the row with its sync record through edit_with_capture, while listing only
 * reads.
 */
#include "core/catalogue/attachments.hpp"

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/catalogue/images.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::catalogue {

// The table names end up in SQL text, so they must stay fixed literals; being literals, they also
// outlive the string_view that points at them.
Result<AttachmentOwner> attachment_owner_table(std::string_view owner_type) {
    if (owner_type == "purchase") return AttachmentOwner{"purchases", PermissionKey::ManageProducts};
    if (owner_type == "expense") return AttachmentOwner{"expenses", PermissionKey::ManageExpenses};
    if (owner_type == "supplier_debt") return AttachmentOwner{"supplier_debts", PermissionKey::PaySuppliers};
    return fail(CoreError::validation("Type de pièce jointe inconnu."));
}

Status ensure_attachment_owner(db::Connection& conn, std::string_view owner_type, std::string_view owner_id,
                               std::string_view commerce_id) {
    TV_TRY_ASSIGN(AttachmentOwner owner, attachment_owner_table(owner_type));
    // A table name cannot be a bound parameter, so it is joined into the text from the closed
    // list, while the ids are bound.
    const std::string sql =
        "SELECT EXISTS(SELECT 1 FROM " + std::string(owner.table) + " WHERE id=?1 AND commerce_id=?2)";
    TV_TRY_ASSIGN(auto exists, db::query_i64(conn, sql, owner_id, commerce_id));
    if (exists.value_or(0) == 0) return fail(CoreError::not_found());
    return {};
}

Result<PhotoOutput> add_attachment(db::Connection& conn, const MemberContext& caller,
                                   std::string_view owner_type, std::string_view owner_id,
                                   const std::string& data_url) {
    TV_TRY_ASSIGN(AttachmentOwner owner, attachment_owner_table(owner_type));
    TV_TRY(require_permission(conn, caller, owner.permission));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY(ensure_attachment_owner(conn, owner_type, owner_id, caller.commerce_id));
    if (!check_image_data_url(data_url)) return fail(CoreError::validation(std::string(kImageFormatRefused)));
    // Counts the bytes of the data URL text, not of the decoded image: exactly 2,500,000 passes,
    // one more is refused.
    if (data_url.size() > kMaxAttachmentBytes) return fail(CoreError::validation(std::string(kImageTooLarge)));
    const std::string id = new_prefixed_uuid("ATT-");
    const std::string now = now_rfc3339();
    TV_TRY(sync::edit_with_capture(
        conn,
        [&] {
            // created_at is not named, so the column's default sets the value by which
            // list_attachments sorts.
            return db::execute(conn,
                               "INSERT INTO attachments (id, commerce_id, owner_type, owner_id, data_url) "
                               "VALUES (?1,?2,?3,?4,?5)",
                               id, caller.commerce_id, owner_type, owner_id, data_url);
        },
        [&] { return sync::capture_attachment(conn, caller.commerce_id, id, now); }));
    return PhotoOutput{id, data_url};
}

Result<std::vector<PhotoOutput>> list_attachments(db::Connection& conn, const MemberContext& caller,
                                                  std::string_view owner_type, std::string_view owner_id) {
    // Separates an owner without images, which gives an empty list, from an unknown owner, which
    // is not found.
    TV_TRY(ensure_attachment_owner(conn, owner_type, owner_id, caller.commerce_id));
    db::Stmt st = conn.prepare(
        "SELECT id, data_url FROM attachments\n         WHERE commerce_id=?1 AND owner_type=?2 AND owner_id=?3 ORDER "
        "BY created_at");
    st.bind_all(caller.commerce_id, owner_type, owner_id);
    std::vector<PhotoOutput> out;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // A NULL or a blob in either column fails the whole list rather than passing as text.
        if (st.type(0) != db::ColType::Text || st.type(1) != db::ColType::Text)
            return fail(CoreError::database(1, "Invalid column type"));
        out.push_back({st.text(0), st.text(1)});
    }
    return out;
}

Status delete_attachment(db::Connection& conn, const MemberContext& caller, std::string_view attachment_id) {
    // The caller gives only the id; the type stored in the row decides which permission is needed.
    TV_TRY_ASSIGN(auto stored, db::query_text(conn, "SELECT owner_type FROM attachments WHERE id=?1 AND commerce_id=?2",
                                 attachment_id, caller.commerce_id));
    if (!stored) return fail(CoreError::not_found());
    TV_TRY_ASSIGN(AttachmentOwner owner, attachment_owner_table(*stored));
    TV_TRY(require_permission(conn, caller, owner.permission));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    const std::string now = now_rfc3339();
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            TV_TRY(db::execute(conn, "DELETE FROM attachments WHERE id=?1 AND commerce_id=?2", attachment_id,
                               caller.commerce_id));
            // Zero rows means the attachment went away after the read above; the error keeps a
            // delete that did not happen from being recorded.
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&] { return sync::capture_delete(conn, caller.commerce_id, "attachment", attachment_id, now); });
}

}  // namespace tarveno::catalogue

/*
 * Sets or clears the photo of six kinds of record through one entry point, save_entity_photo. The
 * kind text picks a row of kKinds, which carries the permission to ask for and the SQL to run, so
 * one flow serves all six: find the kind, check the permission and the commerce, check the image,
 * then write. The existence check and the update go to sync::edit_with_capture as one callback,
 * the change capture as another. account_is_member serves the account kind and can be called from
 * outside as well.
 */
#include "core/catalogue/photos.hpp"

#include <optional>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/catalogue/images.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/commerce.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/capture/supplier.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno::catalogue {

namespace {

enum class PhotoKind { Product, Client, Supplier, Treasury, Account, Commerce };

// The statements share a parameter order that the code below relies on. exists_sql takes the
// record id, then the commerce id. update_sql takes the id as ?1 and the photo as ?2; the four
// kinds that have an exists_sql also take the time as ?3 and the commerce as ?4.
struct KindRow {
    std::string_view kind;
    PhotoKind value;
    PermissionKey permission;
    std::string_view exists_sql;  // empty for account and commerce
    std::string_view update_sql;
};

constexpr KindRow kKinds[] = {
    {"product", PhotoKind::Product, PermissionKey::ManageProducts,
     "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)",
     "UPDATE products SET photo_path=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4"},
    {"client", PhotoKind::Client, PermissionKey::CreateSale,
     "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND commerce_id=?2)",
     "UPDATE clients SET photo_path=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4"},
    {"supplier", PhotoKind::Supplier, PermissionKey::ManageProducts,
     "SELECT EXISTS(SELECT 1 FROM suppliers WHERE id=?1 AND commerce_id=?2)",
     "UPDATE suppliers SET photo_path=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4"},
    {"treasury", PhotoKind::Treasury, PermissionKey::TreasuryTransfers,
     "SELECT EXISTS(SELECT 1 FROM treasury_accounts WHERE id=?1 AND commerce_id=?2)",
     "UPDATE treasury_accounts SET photo_path=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4"},
    {"account", PhotoKind::Account, PermissionKey::ManageUsers, "",
     "UPDATE accounts SET photo_path=?2 WHERE id=?1"},
    {"commerce", PhotoKind::Commerce, PermissionKey::EditSettings, "",
     "UPDATE commerces SET photo_path=?2 WHERE id=?1"},
};

// The match is exact and case-sensitive: "Product" finds nothing and gives null, which the caller
// must test. The pointer leads into the constant table, so it stays valid.
const KindRow* find_kind(std::string_view kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

// Whether the record may be changed by a member of the commerce.
Result<bool> target_exists(db::Connection& conn, const KindRow& kind, std::string_view id,
                           std::string_view commerce_id) {
    switch (kind.value) {
        // A caller may change just their own commerce, so comparing the two ids is enough and no
        // query runs.
        case PhotoKind::Commerce:
            return id == commerce_id;
        // The account update has no commerce condition, so the membership checked here is what
        // ties the account to the caller's commerce.
        case PhotoKind::Account:
            return account_is_member(conn, id, commerce_id);
        case PhotoKind::Product:
        case PhotoKind::Client:
        case PhotoKind::Supplier:
        case PhotoKind::Treasury: {
            TV_TRY_ASSIGN(auto exists, db::query_i64(conn, kind.exists_sql, id, commerce_id));
            return exists.value_or(0) != 0;
        }
    }
    // No listed kind gets here. A kind added to the enum without a case above would be refused as
    // not found.
    return false;
}

// Sends the change to the capture function of its kind. Product, client and supplier name the
// operation "update"; a commerce is its own record, so its id is not passed twice.
Status capture(db::Connection& conn, const KindRow& kind, std::string_view commerce_id, std::string_view id,
               std::string_view now) {
    switch (kind.value) {
        case PhotoKind::Product:
            return sync::capture_product(conn, commerce_id, id, "update", now);
        case PhotoKind::Client:
            return sync::capture_client(conn, commerce_id, id, "update", now);
        case PhotoKind::Supplier:
            return sync::capture_supplier(conn, commerce_id, id, "update", now);
        case PhotoKind::Treasury:
            return sync::capture_treasury_account(conn, commerce_id, id, now);
        case PhotoKind::Account:
            return sync::capture_account(conn, commerce_id, id, now);
        case PhotoKind::Commerce:
            return sync::capture_commerce(conn, commerce_id, now);
    }
    return {};
}

}  // namespace

Result<bool> account_is_member(db::Connection& conn, std::string_view account_id, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto exists,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND commerce_id=?2)",
                                account_id, commerce_id));
    return exists.value_or(0) != 0;
}

Status save_entity_photo(db::Connection& conn, const MemberContext& caller, const EntityPhotoInput& input) {
    const KindRow* kind = find_kind(input.kind);
    if (!kind) return fail(CoreError::validation("Type d'entité invalide."));
    TV_TRY(require_permission(conn, caller, kind->permission));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // Blank text asks for the photo to be cleared: both image checks are skipped and value stays
    // none.
    const bool clear = trim_unicode(input.data_url).empty();
    if (!clear) {
        if (!check_image_data_url(input.data_url)) return fail(CoreError::validation(std::string(kImageFormatRefused)));
        // The limit applies to the length of the whole data URL text, not to the decoded image.
        // Exactly 1,500,000 bytes still passes.
        if (input.data_url.size() > kMaxPhotoBytes) return fail(CoreError::validation(std::string(kImageTooLarge)));
    }
    const std::string now = now_rfc3339();
    std::optional<std::string_view> value;
    if (!clear) value = input.data_url;
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            // Checked under the write's lock: a membership removed (or a row
            // deleted) while the request waited is seen, and nothing is written.
            TV_TRY_ASSIGN(const bool exists, target_exists(conn, *kind, input.id, caller.commerce_id));
            if (!exists) return fail(CoreError::not_found());
            db::Stmt st = conn.prepare(kind->update_sql);
            st.bind(1, input.id).bind(2, value);
            // The account and commerce updates have two parameters and set no time, so ?3 and ?4
            // are bound for the other kinds alone.
            if (kind->value != PhotoKind::Account && kind->value != PhotoKind::Commerce)
                st.bind(3, now).bind(4, caller.commerce_id);
            return st.run();
        },
        [&] { return capture(conn, *kind, caller.commerce_id, input.id, now); });
}

}  // namespace tarveno::catalogue

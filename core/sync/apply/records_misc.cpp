// Appliers of pulled categories, alert rules and attachments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

// Picks between update and insert by looking for the category first, and returns the error of the
// first step that fails.
Status apply_category_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    // Needed before the lookup below, which filters by commerce: another commerce's category with
    // this id would look absent there and go on to the insert.
    TV_TRY(check_owner(conn, "categories", id, op.commerce_id, "catégorie"));
    TV_TRY_ASSIGN(const std::optional<std::string> stored,
                  db::query_text(conn,
                                 "SELECT COALESCE(updated_at,'') FROM categories WHERE id=?1 AND commerce_id=?2", id,
                                 op.commerce_id));
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "category", id, stamp_of(op), stored.has_value()));
    // An outdated write returns success, not an error, so a replay treats the record as applied
    // and does not hold it.
    if (!newer) return {};
    if (stored) {
        static const std::string update = update_row_sql(rows::category());
        return write_fields(conn, update, rows::category(), kUpdated, p, id, op.commerce_id);
    }
    static const std::string insert = insert_new_row_sql(rows::category());
    return write_fields(conn, insert, rows::category(), kInserted, p, id, op.commerce_id);
}

// The rule is identified by commerce and type, not by the pulled id. If the commerce holds rule A
// of a type and a record brings rule B of the same type, row A takes B's settings and B is not
// inserted.
Status apply_alert_rule_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string type = text_or_empty(p, "type");
    if (type.empty()) return {};
    // The newest write of the commerce's rule of that type wins.
    TV_TRY_ASSIGN(const bool newest,
                  claim_newest_write(conn, op.commerce_id, "alert_rule", type, kWholeValue, stamp_of(op)));
    if (!newest) return {};
    // The commerce's rule of that type takes the pulled settings.
    TV_TRY_ASSIGN(const std::optional<std::string> local,
                  db::query_text(conn, "SELECT id FROM alert_rules WHERE commerce_id=?1 AND type=?2 LIMIT 1",
                                 op.commerce_id, type));
    if (local) {
        static const std::string update = update_row_sql(rows::alert_rule());
        return write_fields(conn, update, rows::alert_rule(), kUpdated, p, *local, op.commerce_id);
    }
    // The pulled id matters only from here on, so its owner is checked only here; the update above
    // uses an id already found within the commerce.
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "alert_rules", id, op.commerce_id, "règle"));
    static const std::string insert = insert_new_row_sql(rows::alert_rule());
    return write_fields(conn, insert, rows::alert_rule(), kInserted, p, id, op.commerce_id);
}

// Claims the same key as apply_alert_rule_change, so a change and a removal of one type compete by
// stamp, whatever order they arrive in.
Status apply_alert_rule_delete(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    auto type = opt_text(*payload, "type");
    if (!type) return {};
    // A rule written after this removal stays.
    TV_TRY_ASSIGN(const bool newest,
                  claim_newest_write(conn, op.commerce_id, "alert_rule", *type, kWholeValue, stamp_of(op)));
    if (!newest) return {};
    // Matches on type because the local rule may carry another id than the removed one; deleting
    // no row is still a success.
    return db::execute(conn, "DELETE FROM alert_rules WHERE commerce_id=?1 AND type=?2", op.commerce_id, *type);
}

// Insert only: with no update branch, no stamp is claimed or compared.
Status apply_attachment_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "attachments", id, op.commerce_id, "justificatif"));
    static const std::string insert = insert_new_row_sql(rows::attachment());
    return write_fields(conn, insert, rows::attachment(), kInserted, p, id, op.commerce_id);
}

}  // namespace tarveno::sync::apply

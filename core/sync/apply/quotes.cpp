// Applier of pulled quotes: the whole current state of one quote with its
// lines, the newest version (by updated_at) winning.
#include <nlohmann/json.hpp>

#include "core/sync/newest_writes.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_quote_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    // A quote id of another commerce is refused: its lines would be replaced.
    TV_TRY(check_owner(conn, "quotes", id, op.commerce_id, "devis"));
    const std::string updated_at = text_or_empty(p, "updated_at");
    TV_TRY_ASSIGN(const std::optional<std::string> stored,
                  db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM quotes WHERE id=?1", id));
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "quote", id, stamp_of(op), stored.has_value()));
    if (!newer) return {};
    static const std::string insert = insert_sql(rows::quote(), {"id", "commerce_id", "updated_at"},
                                                 kInserted, "ON CONFLICT(id) DO NOTHING");
    TV_TRY(write_fields(conn, insert, rows::quote(), kInserted, p, id, op.commerce_id, updated_at));
    static const std::string update =
        update_sql(rows::quote(), kUpdated, "id=?1 AND commerce_id=?2", 2, {"updated_at"});
    TV_TRY(write_fields(conn, update, rows::quote(), kUpdated, p, id, op.commerce_id, updated_at));
    TV_TRY(db::execute(conn,
                       "DELETE FROM quote_items WHERE quote_id=?1 "
                       "AND EXISTS(SELECT 1 FROM quotes WHERE id=?1 AND commerce_id=?2)",
                       id, op.commerce_id));
    if (const json* items = array_of(p, "items")) {
        // A plain insert: a line id already present (in this quote twice, or in
        // another quote) fails and holds the whole record.
        for (const json& it : *items) {
            static const std::string insert_item =
                insert_sql(rows::quote_item(), {"id", "quote_id"}, kInserted, "");
            TV_TRY(write_fields(conn, insert_item, rows::quote_item(), kInserted, it, text_or_empty(it, "id"),
                                id));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply

// Applier of pulled stock-taking sessions, sent when a session is closed or
// cancelled: the session is written once, then only its status and closing
// time follow later records; counts are only ever added. No stock moves here:
// the stock effect of a closing travels as stock adjustment records.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_inventory_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    // A session id of another commerce is refused: counts would be added to it.
    TV_TRY(check_owner(conn, "inventory_sessions", id, op.commerce_id, "inventaire"));
    static const std::string insert = insert_new_row_sql(rows::inventory());
    static const std::string update = update_row_sql(rows::inventory());
    TV_TRY(write_fields(conn, insert, rows::inventory(), kInserted, p, id, op.commerce_id));
    TV_TRY(write_fields(conn, update, rows::inventory(), kUpdated, p, id, op.commerce_id));
    if (const json* counts = array_of(p, "counts")) {
        static const std::string insert_count = insert_sql(rows::inventory_count(), {"id", "session_id"},
                                                           kInserted, "ON CONFLICT(id) DO NOTHING");
        for (const json& c : *counts) {
            const std::string count_id = text_or_empty(c, "id");
            if (count_id.empty()) continue;
            TV_TRY(write_fields(conn, insert_count, rows::inventory_count(), kInserted, c, count_id, id));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply

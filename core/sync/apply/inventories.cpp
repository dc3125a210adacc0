// Applier of pulled stock-taking sessions, sent when a session is closed or
// cancelled: the session is written once, then only its status and closing
// time follow later records; counts are only ever added. No stock moves here:
// the stock effect of a closing travels as stock adjustment records.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_inventory_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "inventaire"));
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    // A session id of another commerce is refused: counts would be added to it.
    TV_TRY(check_owner(conn, "inventory_sessions", id, op.commerce_id, "inventaire"));
    const std::string status = opt_text(p, "status").value_or("closed");
    const auto closed_at = opt_text(p, "closed_at");
    TV_TRY(db::execute(conn,
                       "INSERT INTO inventory_sessions (id, commerce_id, title, scope, scope_value, blind_count, "
                       "responsible_id, status, created_at, closed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
                       "ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, text_or_empty(p, "title"), opt_text(p, "scope").value_or("all"),
                       opt_text(p, "scope_value"), integer_or_zero(p, "blind_count"), opt_text(p, "responsible_id"),
                       status, text_or_empty(p, "created_at"), closed_at));
    TV_TRY(db::execute(conn, "UPDATE inventory_sessions SET status=?2, closed_at=?3 WHERE id=?1 AND commerce_id=?4",
                       id, status, closed_at, op.commerce_id));
    if (const json* counts = array_of(p, "counts")) {
        for (const json& c : *counts) {
            const std::string count_id = text_or_empty(c, "id");
            if (count_id.empty()) continue;
            TV_TRY(db::execute(conn,
                               "INSERT INTO inventory_counts (id, session_id, product_id, product_variant_id, "
                               "location, system_qty, counted_qty, variance, applied, counted_at) "
                               "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO NOTHING",
                               count_id, id, text_or_empty(c, "product_id"), opt_text(c, "product_variant_id"),
                               opt_text(c, "location"), opt_number(c, "system_qty"), opt_number(c, "counted_qty"),
                               opt_number(c, "variance"), integer_or_zero(c, "applied"), opt_text(c, "counted_at")));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply

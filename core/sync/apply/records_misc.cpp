// Appliers of pulled categories, alert rules and attachments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_category_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "catégorie"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "categories", id, op.commerce_id, "catégorie"));
    std::string updated_at = text_or_empty(p, "updated_at");
    auto stored = db::query_text(conn, "SELECT updated_at FROM categories WHERE id=?1 AND commerce_id=?2", id,
                                 op.commerce_id);
    if (stored && *stored) {
        if (!(updated_at > **stored)) return {};
        return db::execute(conn,
                           "UPDATE categories SET name=?2, sort_order=?3, updated_at=?4 WHERE id=?1 AND commerce_id=?5",
                           id, text_or_empty(p, "name"), integer_or_zero(p, "sort_order"), updated_at, op.commerce_id);
    }
    return db::execute(conn,
                       "INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) VALUES (?1,?2,?3,?4,?5) "
                       "ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, text_or_empty(p, "name"), integer_or_zero(p, "sort_order"), updated_at);
}

Status apply_alert_rule_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "de règle"));
    if (!payload) return {};
    const json& p = *payload;
    std::string type = text_or_empty(p, "type");
    if (type.empty()) return {};
    auto label = text_or_empty(p, "label");
    auto trigger = opt_text(p, "trigger_config");
    auto severity = opt_text(p, "severity").value_or("Attention");
    auto channels = opt_text(p, "channels").value_or(R"({"inapp":true})");
    int64_t active = opt_integer(p, "active").value_or(1);
    auto local = db::query_text(conn, "SELECT id FROM alert_rules WHERE commerce_id=?1 AND type=?2 LIMIT 1",
                                op.commerce_id, type);
    if (local && *local) {
        return db::execute(conn,
                           "UPDATE alert_rules SET label=?2, trigger_config=?3, severity=?4, channels=?5, active=?6 "
                           "WHERE id=?1 AND commerce_id=?7",
                           **local, label, trigger, severity, channels, active, op.commerce_id);
    }
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "alert_rules", id, op.commerce_id, "règle"));
    return db::execute(conn,
                       "INSERT INTO alert_rules (id, commerce_id, label, type, trigger_config, severity, channels, "
                       "active)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, label, type, trigger, severity, channels, active);
}

Status apply_alert_rule_delete(db::Connection& conn, const PendingOp& op) {
    if (!op.payload) return {};
    auto p = parse_payload(*op.payload);
    if (!p) return {};
    auto type = opt_text(*p, "type");
    if (!type) return {};
    return db::execute(conn, "DELETE FROM alert_rules WHERE commerce_id=?1 AND type=?2", op.commerce_id, *type);
}

Status apply_attachment_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "justificatif"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "attachments", id, op.commerce_id, "justificatif"));
    return db::execute(conn,
                       "INSERT INTO attachments (id, commerce_id, owner_type, owner_id, data_url, created_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, text_or_empty(p, "owner_type"), text_or_empty(p, "owner_id"),
                       text_or_empty(p, "data_url"), text_or_empty(p, "created_at"));
}

}  // namespace tarveno::sync::apply

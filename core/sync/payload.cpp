#include "core/sync/payload.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

nlohmann::json json_opt_number(std::optional<double> value) {
    if (!value) return nullptr;
    return *value;
}

Status append_payload(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                      std::string_view entity_id, std::string_view operation, const nlohmann::json& payload,
                      std::string_view device_id, std::string_view now) {
    std::string text = dump_json(payload);
    return append_sync_op(conn, commerce_id, entity_type, entity_id, operation, text, device_id, now);
}

Status append_payment_record(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view parent_key, std::string_view parent_id, std::string_view id,
                             double amount, std::string_view mode_label,
                             std::optional<std::string_view> treasury_account_id, std::string_view paid_by,
                             std::optional<std::string_view> ref, std::string_view paid_at) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = amount;
    o[std::string(parent_key)] = std::string(parent_id);
    o["id"] = std::string(id);
    o["mode_label"] = std::string(mode_label);
    o["paid_at"] = std::string(paid_at);
    o["paid_by"] = std::string(paid_by);
    o["ref"] = json_opt_text(ref);
    o["treasury_account_id"] = json_opt_text(treasury_account_id);
    return append_payload(conn, commerce_id, entity_type, id, "insert", o, device, paid_at);
}

Status append_balance_record(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view id, std::string_view party_key, std::string_view party_id,
                             std::string_view document_key, std::optional<std::string_view> document_id,
                             double initial, std::string_view status, std::optional<std::string_view> due_date,
                             std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["created_at"] = std::string(now);
    o[std::string(document_key)] = json_opt_text(document_id);
    o["due_date"] = json_opt_text(due_date);
    o["id"] = std::string(id);
    o["initial"] = initial;
    o["paid"] = 0.0;
    o[std::string(party_key)] = std::string(party_id);
    o["remaining"] = initial;
    o["status"] = std::string(status);
    return append_payload(conn, commerce_id, entity_type, id, "insert", o, device, now);
}

}  // namespace tarveno::sync

/*
 * Turns a payload object into compact text and hands it to the outbox append; the two entry points
 * share that form and differ in what the caller gets back and in the `after` stamp that one of
 * them takes.
 */
#include "core/sync/payload.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// An absent value gives JSON null and a present 0.0 stays a number, so a reader can tell no value
// from a real zero.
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

Result<AppendedOp> append_payload_with_id(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id,
                                           std::string_view operation, const nlohmann::json& payload,
                                           std::string_view device_id, std::string_view now,
                                           const std::optional<Stamp>& after) {
    std::string text = dump_json(payload);
    return append_sync_op_with_id(conn, commerce_id, entity_type, entity_id, operation, text, device_id, now,
                                  after);
}

}  // namespace tarveno::sync

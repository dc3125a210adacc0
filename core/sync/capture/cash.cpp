/*
 * Turns a cash register row already written into a change record: capture_row reads it back
 * through its column list, the id is set in the payload and append_payload takes the result. The
 * row must hold its final values before the call, since the payload is whatever the read finds.
 */
#include "core/sync/capture/cash.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

Status capture_cash_session(db::Connection& conn, std::string_view commerce_id, std::string_view session_id,
                            std::string_view operation, std::string_view now) {
    // The row's id comes first and the commerce second; both are string views, so swapping them
    // would still compile.
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::cash_session(), {session_id, commerce_id}, session_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    // Set after the read, so this value stands whatever the row gave under that key.
    o["id"] = std::string(session_id);
    return append_payload(conn, commerce_id, "cash_session", session_id, operation, o, device, now);
}

Status capture_cash_handover(db::Connection& conn, std::string_view commerce_id, std::string_view handover_id,
                             std::string_view operation, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::cash_handover(), {handover_id, commerce_id}, handover_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(handover_id);
    return append_payload(conn, commerce_id, "cash_handover", handover_id, operation, o, device, now);
}

Status capture_cash_movement(db::Connection& conn, std::string_view commerce_id, std::string_view movement_id,
                             std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::cash_movement(), {movement_id, commerce_id}, movement_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(movement_id);
    // The operation is fixed here, so a movement changed later would still be announced as an
    // insert.
    return append_payload(conn, commerce_id, "cash_movement", movement_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

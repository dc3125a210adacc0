#include "core/sync/capture/cash.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kSessionSql =
    "SELECT ref, seller_id, status, initial_fund, expected_cash, counted_cash, gap, opened_at, closed_at, "
    "device_id, close_breakdown FROM cash_sessions WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kHandoverSql =
    "SELECT cash_session_id, seller_id, counted, expected, gap, status, validated_by, validated_at, "
    "received, "
    "validation_gap, created_at FROM cash_handovers WHERE id=?1 AND cash_session_id IN "
    "(SELECT id FROM cash_sessions WHERE commerce_id=?2)";
constexpr std::string_view kMovementSql =
    "SELECT cash_session_id, ref, type, detail, mode_label, treasury_account_id, amount, seller_id, "
    "created_at, "
    "root_type, root_id FROM cash_movements WHERE id=?1 AND commerce_id=?2";
}  // namespace

Status capture_cash_session(db::Connection& conn, std::string_view commerce_id, std::string_view session_id,
                            std::string_view operation, std::string_view now) {
    CashSessionSnapshot s;
    {
        db::Stmt st = conn.prepare(kSessionSql);
        TV_TRY_ASSIGN(s, read_cash_session_snapshot(st, session_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["close_breakdown"] = json_opt_text(s.close_breakdown);
    o["closed_at"] = json_opt_text(s.closed_at);
    o["counted_cash"] = json_opt_number(s.counted_cash);
    o["device_id"] = json_opt_text(s.device_id);
    o["expected_cash"] = json_opt_number(s.expected_cash);
    o["gap"] = json_opt_number(s.gap);
    o["id"] = std::string(session_id);
    o["initial_fund"] = s.initial_fund;
    o["opened_at"] = s.opened_at;
    o["ref"] = s.ref;
    o["seller_id"] = s.seller_id;
    o["status"] = s.status;
    return append_payload(conn, commerce_id, "cash_session", session_id, operation, o, device, now);
}

Status capture_cash_handover(db::Connection& conn, std::string_view commerce_id, std::string_view handover_id,
                             std::string_view operation, std::string_view now) {
    CashHandoverSnapshot h;
    {
        db::Stmt st = conn.prepare(kHandoverSql);
        TV_TRY_ASSIGN(h, read_cash_handover_snapshot(st, handover_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["cash_session_id"] = h.cash_session_id;
    o["counted"] = h.counted;
    o["created_at"] = h.created_at;
    o["expected"] = h.expected;
    o["gap"] = h.gap;
    o["id"] = std::string(handover_id);
    o["received"] = json_opt_number(h.received);
    o["seller_id"] = json_opt_text(h.seller_id);
    o["status"] = h.status;
    o["validated_at"] = json_opt_text(h.validated_at);
    o["validated_by"] = json_opt_text(h.validated_by);
    o["validation_gap"] = json_opt_number(h.validation_gap);
    return append_payload(conn, commerce_id, "cash_handover", handover_id, operation, o, device, now);
}

Status capture_cash_movement(db::Connection& conn, std::string_view commerce_id, std::string_view movement_id,
                             std::string_view now) {
    CashMovementSnapshot m;
    {
        db::Stmt st = conn.prepare(kMovementSql);
        TV_TRY_ASSIGN(m, read_cash_movement_snapshot(st, movement_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = m.amount;
    o["cash_session_id"] = m.cash_session_id;
    o["created_at"] = m.created_at;
    o["detail"] = json_opt_text(m.detail);
    o["id"] = std::string(movement_id);
    o["mode_label"] = json_opt_text(m.mode_label);
    o["ref"] = json_opt_text(m.ref);
    o["root_id"] = json_opt_text(m.root_id);
    o["root_type"] = json_opt_text(m.root_type);
    o["seller_id"] = json_opt_text(m.seller_id);
    o["treasury_account_id"] = json_opt_text(m.treasury_account_id);
    o["type"] = m.type;
    return append_payload(conn, commerce_id, "cash_movement", movement_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

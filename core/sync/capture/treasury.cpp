#include "core/sync/capture/treasury.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kAccountSql =
    "SELECT title, subtitle, type, active, as_payment, note, deleted, photo_path, created_at, updated_at "
    "FROM "
    "treasury_accounts WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kTransferSql =
    "SELECT ref, title, from_account_id, to_account_id, amount, created_by, created_at FROM "
    "treasury_transfers "
    "WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kAccountEditSql =
    "UPDATE treasury_accounts SET title=?2, subtitle=?3, type=?4, as_payment=?5, note=?6, updated_at=?7 "
    "WHERE "
    "id=?1 AND commerce_id=?8";
}  // namespace

Status capture_treasury_account(db::Connection& conn, std::string_view commerce_id,
                                std::string_view account_id, std::string_view now) {
    TreasuryAccountSnapshot a;
    {
        db::Stmt st = conn.prepare(kAccountSql);
        TV_TRY_ASSIGN(a, read_treasury_account_snapshot(st, account_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["active"] = a.active;
    o["as_payment"] = a.as_payment;
    o["created_at"] = a.created_at;
    o["deleted"] = a.deleted;
    o["id"] = std::string(account_id);
    o["note"] = json_opt_text(a.note);
    o["photo_path"] = json_opt_text(a.photo_path);
    o["subtitle"] = json_opt_text(a.subtitle);
    o["title"] = a.title;
    o["type"] = a.type;
    o["updated_at"] = a.updated_at;
    return append_payload(conn, commerce_id, "treasury_account", account_id, "upsert", o, device, now);
}

Status capture_treasury_transfer(db::Connection& conn, std::string_view commerce_id,
                                 std::string_view transfer_id, std::string_view now) {
    TransferSnapshot t;
    {
        db::Stmt st = conn.prepare(kTransferSql);
        TV_TRY_ASSIGN(t, read_transfer_snapshot(st, transfer_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = t.amount;
    o["created_at"] = t.created_at;
    o["created_by"] = json_opt_text(t.created_by);
    o["from_account_id"] = t.from_account_id;
    o["id"] = std::string(transfer_id);
    o["ref"] = json_opt_text(t.ref);
    o["title"] = json_opt_text(t.title);
    o["to_account_id"] = t.to_account_id;
    return append_payload(conn, commerce_id, "transfer", transfer_id, "insert", o, device, now);
}

Status capture_treasury_movement(db::Connection& conn, std::string_view commerce_id,
                                 const TreasuryMovementRecord& movement, std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json m = nlohmann::json::object();
    m["account_id"] = std::string(movement.account_id);
    m["amount"] = movement.amount;
    m["created_by"] = json_opt_text(movement.created_by);
    m["created_by_name"] = json_opt_text(movement.created_by_name);
    m["id"] = std::string(movement.id);
    m["kind"] = std::string(movement.kind);
    m["label"] = json_opt_text(movement.label);
    m["root_id"] = std::string(movement.root.id);
    m["root_type"] = std::string(movement.root.type);
    nlohmann::json o = nlohmann::json::object();
    o["treasury_movements"] = nlohmann::json::array({std::move(m)});
    return append_payload(conn, commerce_id, "treasury_movement", movement.account_id, "update", o, device,
                          now);
}

Status update_treasury_account_row(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view account_id, const TreasuryAccountEdit& edit,
                                   std::string_view now) {
    return edit_with_capture(
        conn,
        [&]() -> Status {
            db::Stmt st = conn.prepare(kAccountEditSql);
            st.bind(1, account_id).bind(2, edit.title).bind(3, edit.subtitle).bind(4, edit.type);
            st.bind(5, edit.as_payment).bind(6, edit.note).bind(7, now).bind(8, commerce_id);
            TV_TRY(st.run());
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&]() { return capture_treasury_account(conn, commerce_id, account_id, now); });
}

}  // namespace tarveno::sync

/*
 * Appends change records for treasury accounts, transfers and movements, and edits an account
 * together with its record. Account and transfer captures read the stored row, whereas a
 * movement's payload is assembled from the values passed in. The edit runs its update and then the
 * account capture through edit_with_capture, so the record reflects the edited row and a failure
 * in either step undoes both.
 */
#include "core/sync/capture/treasury.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
// The balance is not among the columns set, so an edit cannot alter it.
constexpr std::string_view kAccountEditSql =
    "UPDATE treasury_accounts SET title=?2, subtitle=?3, type=?4, as_payment=?5, note=?6, updated_at=?7 "
    "WHERE "
    "id=?1 AND commerce_id=?8";
}  // namespace

Status capture_treasury_account(db::Connection& conn, std::string_view commerce_id,
                                std::string_view account_id, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::treasury_account(), {account_id, commerce_id}, account_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(account_id);
    return append_payload(conn, commerce_id, "treasury_account", account_id, "upsert", o, device, now);
}

Status capture_treasury_transfer(db::Connection& conn, std::string_view commerce_id,
                                 std::string_view transfer_id, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::transfer(), {transfer_id, commerce_id}, transfer_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(transfer_id);
    return append_payload(conn, commerce_id, "transfer", transfer_id, "insert", o, device, now);
}

// The movement holds string views, so the text behind them must outlive this call; the payload
// takes its own copies.
Status capture_treasury_movement(db::Connection& conn, std::string_view commerce_id,
                                 const TreasuryMovementRecord& movement, std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    const RowShape& row = rows::treasury_movement();
    nlohmann::json m = nlohmann::json::object();
    field(m, row, "id") = std::string(movement.id);
    field(m, row, "account_id") = std::string(movement.account_id);
    field(m, row, "amount") = movement.amount;
    field(m, row, "kind") = std::string(movement.kind);
    field(m, row, "label") = json_opt_text(movement.label);
    field(m, row, "created_by") = json_opt_text(movement.created_by);
    field(m, row, "created_by_name") = json_opt_text(movement.created_by_name);
    field(m, row, "root_type") = std::string(movement.root.type);
    field(m, row, "root_id") = std::string(movement.root.id);
    nlohmann::json o = nlohmann::json::object();
    // The single movement is wrapped in an array under the account's shape, because the record is
    // about the account: its entity id is the account id, and the movement's own id appears only
    // inside the array.
    field(o, rows::account_movements(), "treasury_movements") = nlohmann::json::array({std::move(m)});
    return append_payload(conn, commerce_id, "treasury_movement", movement.account_id, "update", o, device,
                          now);
}

Status update_treasury_account_row(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view account_id, const TreasuryAccountEdit& edit,
                                   std::string_view now) {
    // The order matters: the capture reads the row back, so running it first would record the
    // fields from before the edit.
    return edit_with_capture(
        conn,
        [&]() -> Status {
            db::Stmt st = conn.prepare(kAccountEditSql);
            st.bind(1, account_id).bind(2, edit.title).bind(3, edit.subtitle).bind(4, edit.type);
            st.bind(5, edit.as_payment).bind(6, edit.note).bind(7, now).bind(8, commerce_id);
            TV_TRY(st.run());
            // The count belongs to the latest statement on the connection, so it must be read
            // right after the update. Matched rows count even when their values stay the same, so
            // saving an unchanged account still succeeds; zero means no such account in this
            // commerce, and the error keeps the capture from running.
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&]() { return capture_treasury_account(conn, commerce_id, account_id, now); });
}

}  // namespace tarveno::sync

// Appliers of pulled treasury accounts, treasury movements, transfers and
// expenses. Account balances are never taken from a payload: they are the sum
// of the account's movements as they stand here.
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/checks/expenses.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/refs.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

// Sums the account's movements afresh instead of adding a difference, so a repeated call gives the
// same result: movements of 100 and -30 give 70 each time. SUM over no rows is NULL, which
// COALESCE turns into 0. An id that matches no account of this commerce updates no row and is not
// an error.
Status recompute_balance(db::Connection& conn, std::string_view account_id, std::string_view commerce_id) {
    return db::execute(conn,
                       "UPDATE treasury_accounts\n"
                       "SET balance = COALESCE((SELECT SUM(amount) FROM treasury_movements\n"
                       "WHERE account_id=?1 AND commerce_id=?2), 0)\n"
                       "WHERE id=?1 AND commerce_id=?2",
                       account_id, commerce_id);
}

}  // namespace

// An account already here is claimed first and updated only if this write is the newer one; an
// account not here yet is inserted, then claimed, then given its balance.
Status apply_treasury_account_change(db::Connection& conn, const PendingOp& op,
                                     const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "treasury_accounts", id, op.commerce_id, "compte"));
    // COALESCE gives a row with a NULL updated_at a text as well, so that `stored` tells whether
    // the account exists. Only its presence is used below, not the text.
    TV_TRY_ASSIGN(
        const std::optional<std::string> stored,
        db::query_text(conn, "SELECT COALESCE(updated_at, '') FROM treasury_accounts WHERE id=?1 AND commerce_id=?2", id,
                       op.commerce_id));
    if (stored) {
        // The newer write by stamp, then record id, in any order.
        TV_TRY_ASSIGN(const bool newer,
                      claim_row_write(conn, op.commerce_id, "treasury_account", id, stamp_of(op), true));
        if (!newer) return {};
        static const std::string update = update_row_sql(rows::treasury_account());
        return write_fields(conn, update, rows::treasury_account(), kUpdated, p, id, op.commerce_id);
    }
    // A new account's balance starts at 0 and follows its movements here.
    static const std::string insert = insert_new_row_sql(rows::treasury_account());
    TV_TRY(write_fields(conn, insert, rows::treasury_account(), kInserted, p, id, op.commerce_id));
    // The last argument is false because no row was stored before this record, even though one has
    // just been inserted. The answer is not used here; only an error stops the applier.
    TV_TRY(claim_row_write(conn, op.commerce_id, "treasury_account", id, stamp_of(op), false));
    // Movements of this account that are already stored count at once: 500 and -200 give a balance
    // of 300.
    return recompute_balance(conn, id, op.commerce_id);
}

namespace {

// A movement already here under its id that the record tells otherwise (another
// account, another amount) is kept as it is and recorded as a conflict.
Status keep_stored_movement(db::Connection& conn, const PendingOp& op, const std::string& id,
                            const std::string& account, double amount) {
    std::string stored_account;
    double stored_amount = 0;
    {
        // The inner scope ends the statement before the conflict is recorded below; the values are
        // kept in the outer variables.
        db::Stmt st = conn.prepare("SELECT account_id, amount FROM treasury_movements WHERE id=?1");
        st.bind(1, id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return {};
        // A NULL account reads as an empty string and a NULL amount as 0, the same defaults the
        // caller uses for the record, so a field missing on both sides is no difference.
        stored_account = st.opt_text(0).value_or(std::string());
        stored_amount = st.opt_f64(1).value_or(0);
    }
    // Amounts are compared with a tolerance because they are doubles: 100 against 100.005 agrees,
    // 100 against 100.5 is a conflict.
    if (stored_account == account && std::fabs(stored_amount - amount) <= 0.01) return {};
    // The id's prefix picks the kind: TMV-HOV-7 is recorded as a handover, TMV-7 as a
    // treasury_movement.
    const char* kind = id.starts_with("TMV-HOV-") ? "handover" : "treasury_movement";
    // The message shows amounts without their fraction: 1500.75 reads as 1500.
    return record_sync_conflict(conn, op.commerce_id, kind, id, id, std::nullopt,
                                "Validation concurrente divergente : conservé " +
                                    plain_number(std::trunc(stored_amount)) + " sur " + stored_account +
                                    " ; reçu " + plain_number(std::trunc(amount)) + " sur " + account +
                                    " (ignoré).");
}

// One movement of the record: checked, then inserted through its list (its
// time is the record's) unless its id is already here.
Status apply_one_movement(db::Connection& conn, const PendingOp& op, const json& m) {
    const RowShape& row = rows::treasury_movement();
    std::string id = text_or_empty(m, "id");
    if (id.empty()) return {};
    std::string account = text_or_empty(m, "account_id");
    if (!account.empty()) {
        if (auto r = check_reference_if_present(conn, "treasury_accounts", account, op.commerce_id, "compte");
            !r) {
            return fail(sync_rejection_error("mouvement de trésorerie", id, r.error()));
        }
    }
    TV_TRY(check_owner(conn, "treasury_movements", id, op.commerce_id, "mouvement de trésorerie"));
    TV_TRY_ASSIGN(auto exists,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM treasury_movements WHERE id=?1)", id));
    double amount = number_or(m, "amount", 0);
    // The money check runs only for an id not stored yet, so a record applied a second time is not
    // judged again for a movement it has already written.
    if (!exists || *exists == 0) {
        TV_TRY(check_money_effect(conn, op.commerce_id, opt_text(m, "root_type"), opt_text(m, "root_id"), id,
                                  amount));
    }
    static const std::string insert =
        insert_sql(row, {"id", "commerce_id", "created_at"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    TV_TRY(write_fields(conn, insert, row, kInserted, m, id, op.commerce_id, op.created_at));
    // This must directly follow the insert, since changes() reports on the last write. One row
    // means a new movement, so the balance is summed again; none means the id was taken, so the
    // balance stands and the two versions are compared.
    if (conn.changes() == 1) return recompute_balance(conn, account, op.commerce_id);
    return keep_stored_movement(conn, op, id, account, amount);
}

}  // namespace

// Movements are applied in array order and the first error is returned at once; those written
// before it are not undone here.
Status apply_treasury_movement_change(db::Connection& conn, const PendingOp& op,
                                      const nlohmann::json* payload) {
    if (!payload) return {};
    const json* elements = array_of(*payload, "treasury_movements");
    if (elements == nullptr) return {};
    for (const json& m : *elements) TV_TRY(apply_one_movement(conn, op, m));
    return {};
}

// Stores the transfer's own row and touches no balance, since balances are sums over
// treasury_movements.
Status apply_transfer_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "treasury_transfers", id, op.commerce_id, "virement"));
    static const std::string insert = insert_new_row_sql(rows::transfer());
    return write_fields(conn, insert, rows::transfer(), kInserted, p, id, op.commerce_id);
}

Status apply_expense_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "expenses", id, op.commerce_id, "dépense"));
    double amount = number_or(p, "amount", 0);
    auto account = opt_text(p, "treasury_account_id");
    // Validation comes before the insert, so a refused expense writes no row; the refusal carries
    // the expense's id.
    if (auto r = validate_expense(conn, op.commerce_id, account, amount); !r) {
        return fail(sync_rejection_error("dépense", id, r.error()));
    }
    // expense_date is NOT NULL in this schema: an expense without one fails its
    // insert and is held, rather than being counted as applied.
    static const std::string insert = insert_new_row_sql(rows::expense());
    TV_TRY(write_fields(conn, insert, rows::expense(), kInserted, p, id, op.commerce_id));
    // The separate update matches by id, so it marks the expense whether the row was just inserted
    // or was already here. A missing status compares unequal and changes nothing.
    if (opt_text(p, "status") == std::optional<std::string>("Annulée")) {
        return db::execute(conn, "UPDATE expenses SET status='Annulée' WHERE id=?1 AND commerce_id=?2", id,
                           op.commerce_id);
    }
    return {};
}

}  // namespace tarveno::sync::apply

#include "core/sync/apply/balances.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/commerce/currency.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/checks/balances.hpp"
#include "core/sync/columns.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/newest_writes.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

// A balance row as the recompute reads it.
struct BalanceHead {
    double initial = 0;
    std::optional<std::string> document_id;
    std::string commerce_id;
    bool document_cancelled = false;
};

// The balance, or none when it is unknown; a failed read is returned.
Result<std::optional<BalanceHead>> read_head(db::Connection& conn, const BalanceRows& kind,
                                             std::string_view balance_id) {
    db::Stmt st = conn.prepare(kind.recompute_read_sql);
    st.bind(1, balance_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<BalanceHead>{};
    return BalanceHead{st.opt_f64(0).value_or(0), st.opt_text(1), st.opt_text(2).value_or(""),
                       st.opt_i64(3).value_or(0) != 0};
}

// What the balance's payments add up to.
struct PaymentTotals {
    double paid = 0;
    int64_t count = 0;
    std::string last_paid_at;
};

Result<PaymentTotals> read_payment_totals(db::Connection& conn, const BalanceRows& kind,
                                          std::string_view balance_id) {
    PaymentTotals totals;
    db::Stmt st = conn.prepare(kind.payments_sum_sql);
    st.bind(1, balance_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (row) {
        totals.paid = st.opt_f64(0).value_or(0);
        totals.count = st.opt_i64(1).value_or(0);
        totals.last_paid_at = st.opt_text(2).value_or("");
    }
    return totals;
}

std::string fixed(double v, int d) {
    return fmt::format("{:.{}f}", v, d);
}

// The statements that write a kind's pulled records, made from its column
// lists.
struct PulledStatements {
    // A new balance of the commerce, its updated_at its created_at (?3). ON
    // CONFLICT(id) only: a failed NOT NULL holds the record in the quarantine
    // instead of counting it as applied.
    std::string insert_balance;
    std::string insert_payment;  // a new payment
    std::string set_due_date;    // ?1 id, ?2 commerce, ?3 the date or NULL
};

// Each kind's statements, made once for every kind when first needed.
const PulledStatements& statements_of(const BalanceRows& kind) {
    static const std::map<const BalanceRows*, PulledStatements> made = [] {
        std::map<const BalanceRows*, PulledStatements> all;
        for (const BalanceRows* k : kBalanceKinds) {
            const RowShape& row = k->row();
            all[k] = {
                .insert_balance =
                    insert_sql(row, {"id", "commerce_id", "updated_at"}, kInserted, "ON CONFLICT(id) DO NOTHING"),
                .insert_payment = insert_sql(k->payment_row(), {"id"}, kInserted, "ON CONFLICT(id) DO NOTHING"),
                .set_due_date = update_sql(row, 0, "id=?1 AND commerce_id=?2", 2, {"due_date"}),
            };
        }
        return all;
    }();
    return made.at(&kind);
}

}  // namespace

Status recompute_balance(db::Connection& conn, const BalanceRows& kind, std::string_view balance_id) {
    TV_TRY_ASSIGN(const std::optional<BalanceHead> head, read_head(conn, kind, balance_id));
    if (!head) return {};
    TV_TRY_ASSIGN(const PaymentTotals totals, read_payment_totals(conn, kind, balance_id));
    // Everything that stands counts: its payments, and its document's
    // cancellation, which leaves nothing to pay (as on the cancelling
    // installation), whatever order the records came in and however often.
    const double remaining = head->document_cancelled ? 0.0 : std::max(head->initial - totals.paid, 0.0);
    TV_TRY_ASSIGN(const double h, row_currency_half_unit(conn, kind.currency_sql, balance_id));
    const std::string_view status =
        remaining <= h ? kind.settled_status : (totals.paid > 0 ? kind.partial_status : kind.open_status);
    TV_TRY(db::execute(conn, kind.recompute_sql, balance_id, totals.paid, remaining, status));
    if (head->document_id) {
        TV_TRY(db::execute(conn, kind.document_follow_sql, *head->document_id, remaining, balance_id));
    }
    if (!kind.follows_payment_time || totals.count == 0) return {};
    // Each payment made the sale "Soldé" or "Partiel" and stamped the credit
    // and its sale with its time on the paying installation; the same result
    // follows here whatever order the sale, the credit and its payments came in.
    TV_TRY(follow_change_time(conn, kind.row().table(), balance_id, head->commerce_id, totals.last_paid_at));
    if (!head->document_id) return {};
    TV_TRY(db::execute(conn, kind.document_state_sql, *head->document_id, head->commerce_id, h));
    return follow_change_time(conn, kind.document_table, *head->document_id, head->commerce_id,
                              totals.last_paid_at);
}

Status recompute_marked_credits(db::Connection& conn) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    std::vector<std::string> ids;
    {
        db::Stmt st = conn.prepare(
            "SELECT m.credit_id FROM credits_to_recompute m JOIN customer_credits c ON c.id = m.credit_id "
            "ORDER BY c.rowid");
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            ids.push_back(st.text(0));
        }
    }
    for (const std::string& id : ids) TV_TRY(recompute_balance(conn, kCustomerCreditRows, id));
    TV_TRY(db::execute(conn, "DELETE FROM credits_to_recompute"));
    return txn.commit();
}

Status apply_balance_change(db::Connection& conn, const BalanceRows& kind, const PendingOp& op,
                            const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    const RowShape& row = kind.row();
    const std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, row.table(), id, op.commerce_id, kind.noun));
    BalanceCheck check;
    check.commerce_id = op.commerce_id;
    check.party_id = opt_text(p, kind.party_key);
    check.document_id = opt_text(p, kind.document_key);
    check.initial = number_or(p, "initial", 0);
    check.paid = number_or(p, "paid", 0);
    check.remaining = number_or(p, "remaining", 0);
    if (auto checked = validate_balance(conn, kind, check); !checked) {
        return fail(sync_rejection_error(kind.noun, id, checked.error()));
    }
    TV_TRY(write_fields(conn, statements_of(kind).insert_balance, row, kInserted, p, id, op.commerce_id,
                        text_or_empty(p, "created_at")));
    return recompute_balance(conn, kind, id);
}

Result<bool> store_pulled_payment(db::Connection& conn, const BalanceRows& kind, const PendingOp& op,
                                  const json& payload, std::string_view payment_id) {
    TV_TRY(check_owner_by(conn, kind.payment_owner_sql, payment_id, op.commerce_id, kind.payment_noun));
    TV_TRY(write_fields(conn, statements_of(kind).insert_payment, kind.payment_row(), kInserted, payload,
                        payment_id));
    const bool inserted = conn.changes() == 1;
    TV_TRY(recompute_balance(conn, kind, text_or_empty(payload, kind.link_key)));
    return inserted;
}

Status check_concurrent_overpayment(db::Connection& conn, const PendingOp& op, const BalanceRows& kind,
                                    std::string_view balance_id) {
    if (balance_id.empty()) return {};
    TV_TRY_ASSIGN(const std::optional<BalanceHead> head, read_head(conn, kind, balance_id));
    if (!head) return {};
    TV_TRY_ASSIGN(const PaymentTotals totals, read_payment_totals(conn, kind, balance_id));
    const double s = totals.paid;
    const double initial = head->initial;
    TV_TRY_ASSIGN(int d, commerce_currency_decimals(conn, op.commerce_id));
    const double h = half_unit_of_decimals(d);
    if (s > initial + h) {
        return record_sync_conflict(
            conn, op.commerce_id, kind.overpayment_kind, balance_id, op.id, op.payload,
            "Surencaissement concurrent : " + fixed(s, d) + " reçu (initial " + fixed(initial, d) +
                "), soit " + fixed(s - initial, d) + " en trop à rembourser/vérifier.");
    }
    return {};
}

Status apply_balance_due_date(db::Connection& conn, const BalanceRows& kind, const PendingOp& op,
                              const nlohmann::json* payload) {
    if (!payload) return {};
    const std::string id = row_id(*payload, op);
    const RowShape& row = kind.row();
    TV_TRY(check_owner(conn, row.table(), id, op.commerce_id, kind.noun));
    TV_TRY_ASSIGN(const std::optional<BalanceHead> head, read_head(conn, kind, id));
    // A due date set soon after its balance was opened can reach this
    // installation first: it waits for the balance, whose opening record
    // carries the due date it was opened with, older than this one.
    if (!head) {
        return fail(sync_rejection_error(
            "échéance", id, CheckRejection::pending(std::string(kind.noun) + " pas encore répliquée")));
    }
    // The newest due date stays, whatever order its records arrive in.
    TV_TRY_ASSIGN(const bool newest,
                  claim_newest_write(conn, op.commerce_id, kind.entity_type, id, kDueDatePart, stamp_of(op)));
    if (!newest) return {};
    return db::execute(conn, statements_of(kind).set_due_date, id, op.commerce_id,
                       opt_text(*payload, "due_date"));
}

}  // namespace tarveno::sync::apply

// Appliers of pulled customers, customer credits (with their due dates),
// credit payments and customer advances, and the recompute of a credit from
// its payments.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/balances.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/refs.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

// An advance through its list: a pulled one as its record carries it, or one
// that an overpayment opens; `created_at` is bound for the row's time.
Status insert_advance_row(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                          const json& advance, std::string_view created_at) {
    // Checked before the insert: its ON CONFLICT clause would pass over an id held by another
    // commerce without a word, where this gives an error.
    TV_TRY(check_owner(conn, "customer_advances", id, commerce_id, "avance"));
    const RowShape& row = rows::customer_advance();
    // The three columns named here are bound from the last arguments of write_fields, so both
    // lists must keep the same order.
    static const std::string insert =
        insert_sql(row, {"id", "commerce_id", "created_at"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    return write_fields(conn, insert, row, kInserted, advance, id, commerce_id, created_at);
}

// Builds the advance as a JSON object shaped like a pulled record, so that both kinds go through
// the same column list and owner check. Without a reference, ref_id is an explicit null.
Status insert_advance(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                      std::string_view client_id, double amount, std::string_view kind,
                      const std::optional<std::string>& ref_id, std::string_view created_at) {
    const RowShape& row = rows::customer_advance();
    json advance = json::object();
    field(advance, row, "client_id") = client_id;
    field(advance, row, "amount") = amount;
    field(advance, row, "kind") = kind;
    field(advance, row, "ref_id") = ref_id ? json(*ref_id) : json(nullptr);
    return insert_advance_row(conn, id, commerce_id, advance, created_at);
}

std::string fixed(double v, int d) {
    return fmt::format("{:.{}f}", v, d);
}

}  // namespace

// The same row description serves the credit's changes, its due dates and its payments, so they
// all work on the same tables.
Status recompute_customer_credit(db::Connection& conn, std::string_view credit_id) {
    return recompute_balance(conn, kCustomerCreditRows, credit_id);
}

Status apply_client_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "clients", id, op.commerce_id, "client"));
    // Only the presence of a value matters below. COALESCE gives a row without a time an empty
    // text, so that it still counts as stored and is updated, not inserted.
    TV_TRY_ASSIGN(const std::optional<std::string> stored,
                  db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM clients WHERE id=?1 AND commerce_id=?2",
                                 id, op.commerce_id));
    // Decided before anything is written: an older record ends here as a success and leaves the
    // client as it is. In a batch this runs in the record's savepoint, so a failed write below
    // also undoes what the claim stored.
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "client", id, stamp_of(op), stored.has_value()));
    if (!newer) return {};
    if (!stored) {
        static const std::string insert = insert_new_row_sql(rows::client());
        return write_fields(conn, insert, rows::client(), kInserted, p, id, op.commerce_id);
    }
    static const std::string update = update_row_sql(rows::client());
    return write_fields(conn, update, rows::client(), kUpdated, p, id, op.commerce_id);
}

Status apply_customer_credit_change(db::Connection& conn, const PendingOp& op,
                                    const nlohmann::json* payload) {
    return apply_balance_change(conn, kCustomerCreditRows, op, payload);
}

Status apply_customer_credit_due_date(db::Connection& conn, const PendingOp& op,
                                      const nlohmann::json* payload) {
    return apply_balance_due_date(conn, kCustomerCreditRows, op, payload);
}

Status apply_credit_payment_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string credit_id = text_or_empty(p, kCustomerCreditRows.link_key);
    double amount = number_or(p, "amount", 0);
    auto account = opt_text(p, "treasury_account_id");
    // A missing amount reads as 0 and is refused too. The finite test is needed because NaN passes
    // the comparison with 0. The error is of the kind that the batch refuses for good, not one
    // that waits for a later replay.
    if (!std::isfinite(amount) || amount <= 0) {
        return fail(sync_rejection_error(
            "versement", id, CheckRejection::invalid("montant de versement invalide (" + plain_number(amount) + ")")));
    }
    // As a debt payment: stored only under a credit of its own commerce,
    // waiting in the quarantine while the credit has not arrived.
    if (auto r = check_reference(conn, "customer_credits", credit_id, op.commerce_id, "créance"); !r) {
        return fail(sync_rejection_error("versement", id, r.error()));
    }
    // The account is optional, but one that is named must pass the same check as the credit. If it
    // is only missing so far, the error is of the waiting kind and the payment stays in the
    // quarantine.
    if (account && !account->empty()) {
        if (auto r = check_reference(conn, "treasury_accounts", *account, op.commerce_id, "compte"); !r) {
            return fail(sync_rejection_error("versement", id, r.error()));
        }
    }
    TV_TRY_ASSIGN(const bool inserted, store_pulled_payment(conn, kCustomerCreditRows, op, p, id));
    // A payment that was not inserted now must not open an advance, or the same money would be
    // credited to the client twice.
    if (!inserted || credit_id.empty()) return {};
    // The part of this payment above the credit's initial amount.
    double initial = 0;
    std::optional<std::string> client_id;
    {
        db::Stmt st = conn.prepare("SELECT initial, client_id FROM customer_credits WHERE id=?1");
        st.bind(1, credit_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return {};
        initial = st.opt_f64(0).value_or(0);
        client_id = st.opt_text(1);
    }
    // With no client to hold an advance, the excess cannot be turned into one; the overpayment
    // check takes over.
    if (!client_id || client_id->empty()) {
        return check_concurrent_overpayment(conn, op, kCustomerCreditRows, credit_id);
    }
    double s = 0;
    {
        // The payment is already stored at this point, so the sum includes it. The formula below
        // relies on that when it subtracts the amount to find the state before.
        db::Stmt st = conn.prepare("SELECT COALESCE(SUM(amount),0) FROM customer_credit_payments WHERE credit_id=?1");
        st.bind(1, credit_id);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) s = st.opt_f64(0).value_or(0);
    }
    // The excess after this payment less the excess before it. With an initial amount of 100,
    // payments of 80 and then 50 give 30 - 0 = 30; a further 20 gives 50 - 30 = 20. Each payment
    // thus opens an advance for its own share only, and earlier excess is not counted again.
    double excess = std::max(s - initial, 0.0) - std::max(s - amount - initial, 0.0);
    // Half a hundredth or less is taken as rounding residue of the sums and opens no advance.
    if (excess <= 0.005) return {};
    // The id derives from the record's, so applying the same record again meets the same advance
    // id and the insert adds nothing.
    TV_TRY(insert_advance(conn, "CADV-" + op.id, op.commerce_id, *client_id, excess, "surencaissement", credit_id,
                          now_rfc3339()));
    log_line("sync", "surencaissement crédit " + credit_id + " compensé en avance client (+" + fixed(excess, 2) +
                         ") [op " + op.id + "]");
    return {};
}

Status apply_customer_advance_change(db::Connection& conn, const PendingOp& op,
                                     const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string client_id = text_or_empty(p, "client_id");
    // An advance without a client is passed over as a success, so the record counts as applied and
    // is not held for replay.
    if (client_id.empty()) return {};
    double amount = number_or(p, "amount", 0);
    // Unlike a payment, an advance may be negative: that is how a refund or a use of it lowers the
    // client's balance. Only a value that is not finite is refused.
    if (!std::isfinite(amount)) {
        return fail(CoreError::inconsistent_sync_op("avance " + id + " refusé : montant non exploitable"));
    }
    if (auto r = check_reference_if_present(conn, "clients", client_id, op.commerce_id, "client"); !r) {
        return fail(sync_rejection_error("avance", id, r.error()));
    }
    // A record without its time takes its own.
    TV_TRY(
        insert_advance_row(conn, id, op.commerce_id, p, opt_text(p, "created_at").value_or(op.created_at)));
    // A positive amount cannot push the balance below zero, so only a negative one is checked.
    // With an advance of 100 and two refunds of 80 made offline, the second to arrive leaves 100 -
    // 160 = -60.
    if (amount < 0) {
        double balance = 0;
        {
            db::Stmt st = conn.prepare(
                "SELECT COALESCE(SUM(amount),0) FROM customer_advances WHERE commerce_id=?1 AND client_id=?2");
            st.bind_all(op.commerce_id, client_id);
            TV_TRY_ASSIGN(bool row, st.step());
            if (row) balance = st.opt_f64(0).value_or(0);
        }
        // The margin of a hundredth keeps rounding residue from raising a conflict. The advance
        // stays stored either way: the conflict reports the negative balance and corrects nothing.
        // If it cannot be recorded, the error fails the whole record.
        if (balance < -0.01) {
            TV_TRY(record_sync_conflict(conn, op.commerce_id, "advance_negatif", client_id, op.id, std::nullopt,
                                        "Avance client NÉGATIVE après fusion hors-ligne (" + fixed(balance, 0) +
                                            ") : remboursement/paiement concurrent de la même avance. Vérifier et "
                                            "régulariser."));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply

/*
 * Opens, pays and reschedules two kinds of balance, customer credits and supplier debts, with one
 * set of functions. What differs between them, such as the SQL, the texts, the permission and the
 * direction of the money, sits in two BalanceKind constants that the functions receive. A payment
 * checks its request, takes the write lock, looks for an earlier payment under the same key,
 * checks the balance and the source of the money, then writes the payment, the balance, the change
 * record, the money movement, the linked document, the key and the audit line before one commit.
 */
#include "core/partners/balance.hpp"

#include <algorithm>
#include <utility>

#include "core/base/dates.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/commerce/periods.hpp"
#include "core/partners/common.hpp"
#include "core/partners/credits.hpp"
#include "core/partners/debts.hpp"
#include "core/sync/capture/balances.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

namespace {

// The sale follows on the money grid (its columns hold three decimals), and
// a sale that still waited for money becomes "Soldé" or "Partiel".
Status follow_credit_payment(db::Connection& conn, const BalancePaid& paid) {
    // With 40 received and 60 remaining, a payment of 25 gives 65 and 35. MAX keeps the remainder
    // at 0 when the payment exceeds it within the tolerance. A credit without a matching sale
    // updates no row, which is not an error.
    TV_TRY(db::execute(
        conn,
        "UPDATE sales SET received=ROUND(received+?2,3), remaining=MAX(0,ROUND(remaining-?2,3)),"
        " updated_at=?3\n WHERE id=(SELECT sale_id FROM customer_credits WHERE id=?1) AND commerce_id=?4",
        paid.balance_id, paid.amount, paid.now, paid.commerce_id));
    // Has to run after the update above, because it decides on the new remaining: at or below the
    // tolerance the sale is "Soldé", otherwise "Partiel". A sale in a state outside the list keeps
    // that state.
    return db::execute(
        conn,
        "UPDATE sales\n SET state = CASE WHEN remaining <= ?3 THEN 'Soldé' ELSE 'Partiel' END,\n"
        " updated_at = ?2\n WHERE id = (SELECT sale_id FROM customer_credits WHERE id=?1)"
        " AND commerce_id=?4\n"
        " AND state IN ('Ouvert', 'Partiel', 'Crédit', 'Paiement partiel', 'Partiellement remboursée')",
        paid.balance_id, paid.now, paid.tolerance, paid.commerce_id);
}

// The purchase follows on the money grid; its state does not change.
Status follow_debt_payment(db::Connection& conn, const BalancePaid& paid) {
    // A debt whose purchase_id matches no purchase of the commerce changes nothing and still
    // succeeds.
    return db::execute(conn,
                       "UPDATE purchases SET paid=ROUND(paid+?2,3), remaining=MAX(0,ROUND(remaining-?2,3))\n"
                       " WHERE id=(SELECT purchase_id FROM supplier_debts WHERE id=?1) AND commerce_id=?3",
                       paid.balance_id, paid.amount, paid.commerce_id);
}

}  // namespace

// The statements are bound by position in the functions below, so their parameter numbers are a
// contract shared with kSupplierDebtBalance: a renumbering has to be made in both constants and in
// the binding code. In open_sql, ?5 fills both initial and remaining, and ?6 both timestamps, so a
// new credit starts with nothing paid. It has no ?8, hence open_keeps_opener is false.
constinit const BalanceKind kCustomerCreditBalance{
    .rows = sync::kCustomerCreditRows,
    .payment_id_prefix = "CRP-",
    .permission = PermissionKey::CreateSale,
    .not_found_text = kCreditNotFoundText,
    .money_goes_out = false,
    .cash_movement_type = "Encaissement",
    .label_before_ref = "Encaissement crédit ",
    .label_without_ref = "Encaissement crédit client",
    .audit_action = "credit_payment",
    .audit_detail_prefix = "Encaissement crédit client de ",
    .read_sql = "SELECT remaining, paid, commerce_id FROM customer_credits WHERE id=?1",
    .replay_sql =
        "SELECT p.id, p.credit_id FROM customer_credit_payments p\n"
        " JOIN customer_credits c ON c.id = p.credit_id\n"
        " WHERE p.idempotency_key=?1 AND c.commerce_id=?2",
    .replay_balance_sql = "SELECT remaining, status FROM customer_credits WHERE id=?1 AND commerce_id=?2",
    .document_ref_sql =
        "SELECT s.ref FROM customer_credits cc JOIN sales s ON s.id=cc.sale_id"
        " AND s.commerce_id=cc.commerce_id WHERE cc.id=?1",
    .insert_payment_sql =
        "INSERT INTO customer_credit_payments\n"
        " (id, credit_id, amount, mode_label, treasury_account_id, paid_by, ref, paid_at,"
        " idempotency_key)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
    .update_sql = "UPDATE customer_credits SET paid=?2, remaining=?3, status=?4, updated_at=?5 WHERE id=?1",
    .follow_payment = follow_credit_payment,
    .due_date_sql = "UPDATE customer_credits SET due_date=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4",
    .open_sql =
        "INSERT INTO customer_credits\n"
        " (id, commerce_id, client_id, sale_id, initial, paid, remaining,\n"
        "  status, due_date, created_at, updated_at)\n"
        " VALUES (?1,?2,?3,?4,?5,0,?5,'Crédit',?7,?6,?6)",
    .open_keeps_opener = false,
};

// Here money leaves the shop, which turns on the funds checks in payment_source and the negative
// sign in pay_balance. The opening statement also uses the opening time ?6 as invoice_date, and
// takes the opener as ?8, which is why open_keeps_opener is true.
constinit const BalanceKind kSupplierDebtBalance{
    .rows = sync::kSupplierDebtRows,
    .payment_id_prefix = "DPY-",
    .permission = PermissionKey::PaySuppliers,
    .not_found_text = kDebtNotFoundText,
    .money_goes_out = true,
    .cash_movement_type = "Sortie",
    .label_before_ref = "Paiement fournisseur ",
    .label_without_ref = "Paiement fournisseur",
    .audit_action = "supplier_payment",
    .audit_detail_prefix = "Paiement fournisseur de ",
    .read_sql = "SELECT remaining, paid, commerce_id FROM supplier_debts WHERE id=?1",
    .replay_sql =
        "SELECT p.id, p.debt_id FROM supplier_debt_payments p\n"
        " JOIN supplier_debts d ON d.id = p.debt_id\n"
        " WHERE p.idempotency_key=?1 AND d.commerce_id=?2",
    .replay_balance_sql = "SELECT remaining, status FROM supplier_debts WHERE id=?1 AND commerce_id=?2",
    .document_ref_sql =
        "SELECT p.ref FROM supplier_debts d JOIN purchases p ON p.id=d.purchase_id"
        " AND p.commerce_id=d.commerce_id WHERE d.id=?1",
    .insert_payment_sql =
        "INSERT INTO supplier_debt_payments\n"
        " (id, debt_id, amount, mode_label, treasury_account_id, paid_by, ref, paid_at,"
        " idempotency_key)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
    .update_sql = "UPDATE supplier_debts SET paid=?2, remaining=?3, status=?4, updated_at=?5 WHERE id=?1",
    .follow_payment = follow_debt_payment,
    .due_date_sql = "UPDATE supplier_debts SET due_date=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4",
    .open_sql =
        "INSERT INTO supplier_debts\n"
        " (id, commerce_id, supplier_id, purchase_id, invoice_date, due_date, initial, paid, remaining,"
        " status, created_by, created_at, updated_at)\n"
        " VALUES (?1,?2,?3,?4,?6,?7,?5,0,?5,'Ouverte',?8,?6,?6)",
    .open_keeps_opener = true,
};

namespace {

// The amounts before the payment; pay_balance derives the new totals from them, so they must be
// read in the same transaction as the update.
struct BalanceRow {
    double remaining = 0;
    double paid = 0;
};

// The balance under the write lock; missing or of another commerce is not
// found.
Result<BalanceRow> read_balance(db::Connection& conn, const BalanceKind& kind, const std::string& id,
                                const std::string& commerce_id) {
    db::Stmt st = conn.prepare(kind.read_sql);
    st.bind(1, id);
    TV_TRY_ASSIGN(bool found, st.step());
    // A NULL commerce compares unequal to the caller's and is also not found. The error does not
    // tell a missing balance from one of another commerce.
    if (!found || st.opt_text(2) != commerce_id) return fail(CoreError::not_found());
    // A NULL amount counts as 0, so a balance with no remaining value refuses a payment above the
    // tolerance.
    return BalanceRow{st.opt_f64(0).value_or(0), st.opt_f64(1).value_or(0)};
}

// The earlier payment made under the key in the commerce, answered as its
// balance stands now.
Result<std::optional<BalancePaymentDone>> find_replay(db::Connection& conn, const BalanceKind& kind,
                                                      const std::string& key,
                                                      const std::string& commerce_id) {
    db::Stmt st = conn.prepare(kind.replay_sql);
    st.bind_all(key, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    // An empty optional means the key has no payment yet and the caller goes on to make one; a
    // failed read is returned as an error instead, so it cannot lead to a second payment.
    if (!found) return std::optional<BalancePaymentDone>{};
    BalancePaymentDone done;
    done.payment_id = st.text(0);
    done.balance_id = st.text(1);
    // The remainder is read again rather than taken from the first answer. If 30 of 100 was paid
    // under the key and 20 more later, a repeat of the first request gives the first payment's id
    // with 50 remaining.
    db::Stmt balance = conn.prepare(kind.replay_balance_sql);
    balance.bind_all(done.balance_id, commerce_id);
    TV_TRY_ASSIGN(bool has_balance, balance.step());
    if (!has_balance) return fail(CoreError::not_found());
    done.remaining = balance.opt_f64(0).value_or(0);
    done.status = balance.text(1);
    return std::optional<BalancePaymentDone>(std::move(done));
}

// The view borrows the characters, so the string passed in must outlive it; pay_balance passes its
// own locals, which last beyond the capture call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Where the money of a payment comes from or goes to: the named account
// (which must hold what is paid out: a guarded debit) or the caller's open
// drawer (which must hold the cash paid out). Gives the drawer's session when
// the money moves through the drawer.
Result<std::optional<std::string>> payment_source(db::Connection& conn, const BalanceKind& kind,
                                                  const MemberContext& caller,
                                                  const std::optional<std::string>& account, double paid_now) {
    const std::string& commerce = caller.commerce_id;
    if (account) {
        // Money coming in only needs an active account, while money going out also needs the
        // account to hold the amount.
        if (kind.money_goes_out) {
            TV_TRY(check_active_account_balance(conn, commerce, *account, paid_now));
        } else {
            TV_TRY(require_active_treasury_account(conn, commerce, *account));
        }
        // No session tells the caller that the account carries the money.
        return std::optional<std::string>{};
    }
    // Looked up by the caller's account id, so a payment without a named account needs a drawer
    // opened by that same person.
    TV_TRY_ASSIGN(std::optional<std::string> session, find_open_cash_session(conn, commerce, caller.account_id));
    if (!session) return fail(CoreError::validation(std::string(partners::kNoSessionForPaymentText)));
    if (kind.money_goes_out) TV_TRY(check_cash_available(conn, commerce, *session, paid_now));
    return session;
}

// Apart from the amount, the members are references, so a value of this type must not outlive the
// variables it was built from. pay_balance builds it within the call that uses it.
struct PaymentPosting {
    const std::string& payment_id;
    const std::optional<std::string>& document_ref;
    const std::string& label;
    double signed_amount = 0;  // as the drawer or the account sees it
    const std::string& now;
};

// The payment's money movement, through the ledger: into or out of the
// account, else the drawer.
Status post_payment_money(db::Connection& conn, const BalanceKind& kind, const MemberContext& caller,
                          const std::optional<std::string>& account, const std::optional<std::string>& session,
                          const PaymentPosting& p) {
    // Exactly one of account and session is set, as payment_source arranges. That is what makes
    // the unchecked *session below valid when no account is named.
    if (account) {
        return ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = *account,
                                        .amount = p.signed_amount,
                                        .kind = kind.rows.payment_type,
                                        .root = sync::MovementRoot{kind.rows.payment_type, p.payment_id},
                                        .label = p.label,
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name},
                                       p.now);
    }
    // The payment type and payment id go with the cash movement too, so the drawer entry can be
    // traced to its payment as the account movement can.
    return ledger::post_cash_to_drawer(conn, caller.commerce_id, *session, p.document_ref,
                                       kind.cash_movement_type, p.label, p.signed_amount, caller.account_id,
                                       kind.rows.payment_type, p.payment_id, p.now);
}

}  // namespace

// Starts no transaction of its own: a caller that needs the row and its change record to stand or
// fall together must already hold one.
Status open_balance(db::Connection& conn, const BalanceKind& kind, const BalanceOpening& o) {
    {
        // The inner block ends the statement's life before the capture runs on the same
        // connection.
        db::Stmt st = conn.prepare(kind.open_sql);
        st.bind_all(o.id, o.commerce_id, o.party_id, o.document_id, o.initial, o.now, o.due_date);
        // Only a statement with a ?8 may get this value, so the flag and open_sql must change
        // together.
        if (kind.open_keeps_opener) st.bind(8, o.opened_by);
        TV_TRY(st.run());
    }
    // Takes the same values as the insert, so the change record describes the row just written.
    // The opener is not part of it.
    return sync::capture_opened_balance(conn, kind.rows,
                                        {.commerce_id = o.commerce_id,
                                         .id = o.id,
                                         .party_id = o.party_id,
                                         .document_id = o.document_id,
                                         .initial = o.initial,
                                         .due_date = o.due_date,
                                         .now = o.now});
}

std::string balance_payment_audit_detail(const BalanceKind& kind, double amount) {
    return std::string(kind.audit_detail_prefix) + partners::shortest_amount(amount);
}

// The checks that need no lock come first, so a bad request ends before the transaction starts.
// After it starts, a failing step returns before the commit. The answer is built from the values
// just written, without another read.
Result<BalancePaymentDone> pay_balance(db::Connection& conn, const BalanceKind& kind,
                                       const MemberContext& caller, const std::string& balance_id,
                                       double amount, const std::string& mode_label,
                                       const std::optional<std::string>& treasury_account_id,
                                       const std::optional<std::string>& idempotency_key) {
    // The negated comparison also refuses NaN, which would pass a test for amount <= 0.
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(amount));
    TV_TRY(partners::check_caller(conn, caller, kind.permission));
    TV_TRY(require_account_for_payment_mode(mode_label, treasury_account_id));
    const std::string& commerce = caller.commerce_id;
    TV_TRY_ASSIGN(const MoneyScale scale, partners::money_scale_of(conn, commerce));
    // From here the rounded amount is what is checked and posted. In a currency with two decimals,
    // 0.004 becomes 0 and is refused below.
    const double paid_now = scale.round(amount);
    // A payment that rounds to nothing in the currency would only move the
    // balance's status.
    if (!(paid_now > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    const std::optional<std::string> account = partners::named_account(treasury_account_id);
    // Describes the request as it came in, with the amount before rounding. The same text goes to
    // the key check and to the key record, so a change in its format would make a repeated request
    // differ from the one stored.
    const std::string request_text =
        balance_id + "|" + partners::shortest_amount(amount) + "|" + treasury_account_id.value_or("");
    // Without a key there is no replay lookup, so two identical requests are two payments.
    const std::optional<std::string> key = idempotency_key_or_null(idempotency_key);

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // The key is read under the write lock: of two requests sent at once under
    // one key, the second sees the first's payment and answers it.
    if (key) {
        // Runs before the replay lookup, so an error from the key check takes precedence over the
        // answer of an earlier payment.
        TV_TRY(check_idempotency_key(conn, commerce, kind.rows.payment_type, *key, request_text));
        TV_TRY_ASSIGN(std::optional<BalancePaymentDone> replay, find_replay(conn, kind, *key, commerce));
        // Returns ahead of all the payment writes below, so a repeated request moves no money a
        // second time.
        if (replay) return std::move(*replay);
    }
    // Read after the transaction began, so the remainder cannot change between the limit check and
    // the update that stores the new totals.
    TV_TRY_ASSIGN(BalanceRow balance, read_balance(conn, kind, balance_id, commerce));
    // The tolerance accepts a payment that exceeds the remainder by rounding dust only.
    if (paid_now > balance.remaining + scale.tolerance) {
        return fail(CoreError::validation("Le paiement dépasse le solde restant (" +
                                          fixed_amount(balance.remaining, scale.decimals) + ")."));
    }
    // Settled before the first payment write, so a missing drawer session or insufficient funds
    // refuses the payment with nothing posted.
    TV_TRY_ASSIGN(const std::optional<std::string> session,
                  payment_source(conn, kind, caller, account, paid_now));
    // A balance without a linked document gives no reference, and the label then falls back to the
    // kind's general text.
    TV_TRY_ASSIGN(std::optional<std::string> document_ref,
                  db::query_text(conn, kind.document_ref_sql, balance_id));
    const std::string label = document_ref ? std::string(kind.label_before_ref) + *document_ref
                                           : std::string(kind.label_without_ref);
    // One time for the payment row, the balance, the change record, the movement and the linked
    // document, so they can be matched.
    const std::string now = now_rfc3339();
    const std::string payment_id = new_money_id(kind.payment_id_prefix);
    // With 40 paid and 60 remaining, a payment of 25 gives 65 and 35 with the partial status; a
    // payment of 60 gives 100 and 0 with the settled status.
    const double new_paid = scale.round(balance.paid + paid_now);
    // The floor at 0 absorbs the small excess that the limit check lets through.
    const double new_remaining = scale.round(std::max(balance.remaining - paid_now, 0.0));
    const std::string status(new_remaining > scale.tolerance ? kind.rows.partial_status
                                                             : kind.rows.settled_status);
    // Signed as the drawer or the account sees it.
    const double signed_amount = kind.money_goes_out ? -paid_now : paid_now;

    // The key is stored on the payment row itself, and that column is the one find_replay
    // searches.
    TV_TRY(db::execute(conn, kind.insert_payment_sql, payment_id, balance_id, paid_now, mode_label, account,
                       caller.account_id, document_ref, now, key));
    // Writes final totals rather than increments, which is correct only because the old ones were
    // read under the same lock.
    TV_TRY(db::execute(conn, kind.update_sql, balance_id, new_paid, new_remaining, status, now));
    TV_TRY(sync::capture_balance_payment(conn, kind.rows,
                                         {.commerce_id = commerce,
                                          .balance_id = balance_id,
                                          .id = payment_id,
                                          .amount = paid_now,
                                          .mode_label = mode_label,
                                          .treasury_account_id = view_of(account),
                                          .paid_by = caller.account_id,
                                          .ref = view_of(document_ref),
                                          .paid_at = now}));
    TV_TRY(post_payment_money(conn, kind, caller, account, session,
                              PaymentPosting{payment_id, document_ref, label, signed_amount, now}));
    // Receives the rounded amount, so the sale or purchase moves by the same sum as the balance.
    // It finds its document through the balance row.
    TV_TRY(kind.follow_payment(conn, BalancePaid{balance_id, commerce, paid_now, scale.tolerance, now}));
    if (key)
        TV_TRY(
            record_idempotency_key(conn, commerce, kind.rows.payment_type, *key, payment_id, request_text));
    TV_TRY(write_audit_line(conn, caller, kind.audit_action, balance_payment_audit_detail(kind, amount),
                            balance_id, amount));
    TV_TRY(txn.commit());
    return BalancePaymentDone{balance_id, payment_id, new_remaining, status};
}

// Needs the same permission as paying a balance of that kind. The date is parsed before the edit
// begins, so an invalid one writes nothing.
Status set_balance_due_date(db::Connection& conn, const BalanceKind& kind, const MemberContext& caller,
                            std::string_view balance_id, const std::optional<std::string>& due_date) {
    TV_TRY(partners::check_caller(conn, caller, kind.permission));
    std::optional<std::string_view> text;
    if (due_date) text = *due_date;
    TV_TRY_ASSIGN(std::optional<std::string> date, parse_date_param(text));
    // The time is read inside the transaction, under the writer lock.
    std::string now;
    // The first function writes and the second captures. They share now and date by reference, and
    // the capture depends on the write having set the time first.
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            now = now_rfc3339();
            TV_TRY(db::execute(conn, kind.due_date_sql, balance_id, date, now, caller.commerce_id));
            // The update filters on the commerce, so an unknown balance and one of another
            // commerce both change 0 rows. The count must be read directly after the update,
            // before another write replaces it.
            if (conn.changes() == 0) return fail(CoreError::validation(std::string(kind.not_found_text)));
            return {};
        },
        [&] {
            // An empty date is captured as no date, matching the NULL that the update stores when
            // the due date is cleared.
            std::optional<std::string_view> stored;
            if (date) stored = *date;
            return sync::capture_due_date(conn, caller.commerce_id, kind.rows.entity_type, balance_id, stored,
                                          now);
        });
}

}  // namespace tarveno

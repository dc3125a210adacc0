/*
 * Pays an expense out of one of two places, a treasury account or the caller's open cash session,
 * and cancels it by posting the amount back. Both operations check permission and commerce state
 * first, then do their reads and writes in a single transaction: expense row, change record and
 * ledger posting are kept together or not at all. The row's treasury_account_id and
 * cash_session_id record where the money came from, and the cancellation picks its path from them.
 * Money moves through the ledger functions, with a negative amount on payment and a positive one
 * on cancellation.
 */
#include "core/cash/expenses.hpp"

#include <cmath>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/refs.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/expense.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

namespace {

// The expense already recorded under the key in the commerce, if any.
Result<std::optional<ExpenseOutput>> find_expense_by_key(db::Connection& conn,
                                                                  const std::string& commerce_id,
                                                                  const std::string& key) {
    // No match is an empty optional, not an error, so the caller goes on to create the expense.
    // The status is the stored one: a replay of an expense cancelled since then answers "Annulée",
    // not "Validée". A NULL ref or amount is answered as an empty string or 0.
    db::Stmt st =
        conn.prepare("SELECT id, ref, label, amount, status FROM expenses WHERE commerce_id=?1 AND idempotency_key=?2");
    st.bind_all(commerce_id, key);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<ExpenseOutput>{};
    return std::optional<ExpenseOutput>(ExpenseOutput{
        st.text(0), st.opt_text(1).value_or(""), st.text(2), st.opt_f64(3).value_or(0), st.text(4)});
}

// An id made of blanks counts as no account, which sends the expense to the cash drawer.
bool names_account(const std::optional<std::string>& account) {
    return account && !trim_unicode(*account).empty();
}

}  // namespace

Result<ExpenseOutput> create_expense(db::Connection& conn, const MemberContext& caller,
                                              const CreateExpenseInput& input) {
    const std::string label = trim_unicode(input.label);
    if (label.empty()) return fail(CoreError::validation(std::string(kLabelRequiredText)));
    if (input.amount <= 0) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(input.amount));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::ManageExpenses));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY(require_account_for_payment_mode(input.mode_label.value_or(""), input.treasury_account_id));
    // Describes the request to the idempotency check: raw amount, trimmed label and account id.
    // With label "Loyer" and no account it ends in "|Loyer|". The note, the date and the category
    // are not part of it, so a repeat that differs in those alone gives the same string.
    const std::string request =
        plain_number(input.amount) + "|" + label + "|" + input.treasury_account_id.value_or("");
    const std::optional<std::string> key = idempotency_key_or_null(input.idempotency_key);

    // The key check and the replay read run under the write lock, so the same
    // key sent twice at once writes one expense and answers it twice.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // The lookup comes before the balance and session checks, so a replay is still answered when
    // the drawer has since been closed or the account emptied.
    if (key) {
        TV_TRY(check_idempotency_key(conn, caller.commerce_id, "expense", *key, request));
        TV_TRY_ASSIGN(auto earlier, find_expense_by_key(conn, caller.commerce_id, *key));
        if (earlier) return std::move(*earlier);
    }
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    const double amount = round_amount(input.amount, d);
    // Tested again because rounding can bring a small positive amount down to nothing: 0.004 in a
    // currency with two decimals becomes 0. Written as a negation, the test refuses a NaN as well.
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    const bool from_account = names_account(input.treasury_account_id);
    std::optional<std::string> account, session;
    if (from_account) {
        account = *input.treasury_account_id;
        // Runs before the ref is drawn and the row inserted, on the rounded amount that will be
        // posted. The posting further down uses the guarded debit, so the account is checked there
        // too.
        TV_TRY(check_active_account_balance(conn, caller.commerce_id, *account, amount));
    } else {
        // Cash can come just from a session open in the caller's own name; with none, the expense
        // is refused and not recorded as unpaid.
        TV_TRY_ASSIGN(session, find_open_cash_session(conn, caller.commerce_id, caller.account_id));
        if (!session) return fail(CoreError::validation(std::string(kNoSessionForExpenseText)));
        TV_TRY(check_cash_available(conn, caller.commerce_id, *session, amount));
    }
    const std::string id = new_money_id("EXP-");
    // Drawn while the write lock is held, so no other writer can add an expense between the choice
    // of this ref and the insert.
    TV_TRY_ASSIGN(std::string ref, next_document_ref(conn, "expenses", "DEP", caller.commerce_id, 0));
    const std::string now = now_rfc3339();
    // The first ten characters of an RFC 3339 time are its YYYY-MM-DD part, so an expense without
    // a date gets the day it is recorded.
    const std::string date = input.expense_date.value_or(now.substr(0, 10));
    // Exactly one of account and session is set here, the other is stored as NULL. cancel_expense
    // depends on this to find where the money goes back, so a new way of paying needs a matching
    // branch there.
    TV_TRY(db::execute(conn,
                       "INSERT INTO expenses\n (id, commerce_id, ref, label, beneficiary, category, amount, "
                       "mode_label,\n treasury_account_id, status, recurring, note, created_by, expense_date, "
                       "created_at,\n idempotency_key, cash_session_id)\n VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
                       id, caller.commerce_id, ref, label, input.beneficiary, input.category, amount,
                       input.mode_label, account, "Validée", static_cast<int64_t>(input.recurring ? 1 : 0),
                       input.note, caller.account_id, date, now, key, session));
    // The capture is handed the id and not the values, so it comes after the insert.
    TV_TRY(sync::capture_expense(conn, caller.commerce_id, id, now));
    const std::string detail = "Dépense : " + label;
    if (from_account) {
        // The sign makes it a withdrawal: an expense of 25 posts -25, which the default guarded
        // mode turns into a debit of 25. The root ties the movement to this expense.
        TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = *account,
                                        .amount = -amount,
                                        .kind = "expense",
                                        .root = sync::MovementRoot{"expense", id},
                                        .label = detail,
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name},
                                       now));
    } else {
        // The drawer has no balance to update; the negative movement alone lowers its cash. The
        // ledger does not test whether the drawer holds the amount, which is why
        // check_cash_available ran above.
        TV_TRY(ledger::post_cash_to_drawer(conn, caller.commerce_id, *session, std::nullopt, "Sortie", detail,
                                           -amount, caller.account_id, "expense", id, now));
    }
    // Stored in the same transaction as the expense: if a step fails, the key is not kept either,
    // and a retry under it starts afresh.
    if (key) TV_TRY(record_idempotency_key(conn, caller.commerce_id, "expense", *key, id, request));
    TV_TRY(write_audit_line(conn, caller, "expense", "Dépense « " + input.label + " »", id, input.amount));
    TV_TRY(txn.commit());
    return ExpenseOutput{id, ref, label, amount, "Validée"};
}

// Keeps the expense row and marks it "Annulée"; the original movement stays too, and a second one
// of opposite sign offsets it. For an expense of 25 the ledger then holds -25 and +25.
Status cancel_expense(db::Connection& conn, const MemberContext& caller, const std::string& expense_id) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::ManageExpenses));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Read inside the transaction, so the status tested below cannot change before the update. Of
    // two cancellations sent together, the later one finds "Annulée" and is refused, and the money
    // goes back once.
    db::Stmt st = conn.prepare(
        "SELECT amount, treasury_account_id, label, cash_session_id, status FROM expenses WHERE id=?1 AND "
        "commerce_id=?2");
    st.bind_all(expense_id, caller.commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    const double stored = st.opt_f64(0).value_or(0);
    const std::optional<std::string> account = st.opt_text(1);
    const std::string label = st.opt_text(2).value_or("");
    const std::optional<std::string> paid_session = st.opt_text(3);
    const std::string status = st.opt_text(4).value_or("");
    if (status == "Annulée") return fail(CoreError::validation(std::string(kExpenseAlreadyCancelledText)));

    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    const double amount = round_amount(stored, d);
    if (account) {
        // Checked before the posting, so a refused account stops the cancellation while the
        // expense is still unchanged.
        TV_TRY(require_origin_treasury_account(conn, caller.commerce_id, *account));
        // The unconditional mode adds the amount without the guarded debit's conditions. The root
        // type differs from the payment's "expense" while the id is the same, which keeps the two
        // movements apart.
        TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = *account,
                                        .amount = amount,
                                        .kind = "expense_cancel",
                                        .root = sync::MovementRoot{"expense_cancel", expense_id},
                                        .label = "Annulation dépense",
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name,
                                        .balance = ledger::BalanceChange::unconditional},
                                       now));
    } else {
        std::optional<std::string> session;
        // The money goes back to the session that paid, even when the caller is not its seller.
        // That session must still be open, because a movement added after closing would change the
        // cash sum its count was compared with.
        if (paid_session) {
            TV_TRY_ASSIGN(auto open, db::query_i64(conn,
                                                   "SELECT EXISTS(SELECT 1 FROM cash_sessions WHERE id=?1 AND "
                                                   "commerce_id=?2 AND status='open')",
                                                   *paid_session, caller.commerce_id));
            if (open.value_or(0) == 0) return fail(CoreError::validation(std::string(kExpenseSessionClosedText)));
            session = paid_session;
        } else {
            // With neither account nor session on the row, the origin is unknown, so the cash goes
            // into the caller's own open session.
            TV_TRY_ASSIGN(session, find_open_cash_session(conn, caller.commerce_id, caller.account_id));
            if (!session) return fail(CoreError::validation(std::string(kOpenDrawerToCancelText)));
        }
        TV_TRY(ledger::post_cash_to_drawer(conn, caller.commerce_id, *session, std::nullopt, "Annulation",
                                           "Annulation dépense : " + label, amount, caller.account_id,
                                           "expense_cancel", expense_id, now));
    }
    // This status is what stops a second cancellation. It shares the transaction with the refund,
    // so neither is kept without the other.
    TV_TRY(db::execute(conn, "UPDATE expenses SET status='Annulée' WHERE id=?1 AND commerce_id=?2", expense_id,
                       caller.commerce_id));
    // Follows the update so that the change record is made with the cancelled status in place.
    TV_TRY(sync::capture_expense(conn, caller.commerce_id, expense_id, now));
    return txn.commit();
}

}  // namespace tarveno

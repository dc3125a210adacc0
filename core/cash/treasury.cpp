/*
 * Moves money on a commerce's treasury accounts and runs their creation, edit, activation and
 * deletion. A debit tests and subtracts in one conditional UPDATE; only when that matches no row
 * does the shared balance check run, to find the reason for the refusal. A credit carries no test,
 * so its callers check the account first. The account operations check the permission and the
 * commerce before they write, and pair the write with a sync record: creation and deletion in
 * their own transaction, the other two through the sync helpers.
 */
#include "core/cash/treasury.hpp"

#include <array>
#include <cmath>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno {

namespace {

std::string short_balance_text(double balance, double amount, int d) {
    return "Solde insuffisant sur ce compte : " + fixed_amount(balance, d) + " disponible, " +
           fixed_amount(amount, d) + " demandé.";
}

// Both balance checks; `need_active` adds the inactive refusal.
Status check_balance(db::Connection& conn, const std::string& commerce_id, const std::string& account_id,
                     double amount, bool need_active) {
    // The active column is selected only for need_active, so column 1 may be read only after
    // need_active has been tested, as the condition below does.
    db::Stmt st = conn.prepare(
        need_active
            ? "SELECT balance, active FROM treasury_accounts WHERE id=?1 AND commerce_id=?2 AND deleted=0"
            : "SELECT balance FROM treasury_accounts WHERE id=?1 AND commerce_id=?2 AND deleted=0");
    st.bind_all(account_id, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row || st.is_null(0)) return fail(CoreError::validation(std::string(kAccountMissingText)));
    const double balance = st.f64(0);
    if (need_active && st.i64(1) == 0) return fail(CoreError::validation(std::string(kAccountInactiveText)));
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    // Written as a negated <= so that a NaN amount, for which every comparison is false, is
    // refused too. With a tolerance of 0.005 and a balance of 100, an amount of 100.004 passes and
    // 100.01 is refused.
    if (!(amount <= balance + tolerance_for_decimals(d)))
        return fail(CoreError::validation(short_balance_text(balance, amount, d)));
    return {};
}

// The SQL must take the account as ?1 and the commerce as ?2, the reverse of the parameter order
// here.
Result<bool> account_exists(db::Connection& conn, std::string_view sql, const std::string& commerce_id,
                            const std::string& account_id) {
    TV_TRY_ASSIGN(auto found, db::query_i64(conn, sql, account_id, commerce_id));
    return found.value_or(0) != 0;
}

Status check_title(std::string_view title) {
    if (trim_unicode(title).empty()) return fail(CoreError::validation(std::string(kAccountTitleRequiredText)));
    return {};
}

}  // namespace

Status debit_treasury_account(db::Connection& conn, const std::string& commerce_id,
                              const std::string& account_id, double amount, const std::string& now) {
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    const double h = tolerance_for_decimals(d);
    // ROUND removes binary residue: with two decimals, 0.3 - 0.1 is stored as 0.2, not
    // 0.19999999999999998. The tolerance is the one check_balance uses, so the UPDATE and the
    // check that explains its refusal agree on the limit.
    db::Stmt st = conn.prepare(
        "UPDATE treasury_accounts SET balance=CASE WHEN ABS(balance-?2) < 9007199254740.992\n"
        " THEN ROUND(balance-?2,?6) ELSE ROUND(balance-?2) END, updated_at=?3 WHERE id=?1 AND "
        "commerce_id=?4 AND deleted=0 AND active=1 AND balance+?5>=?2");
    st.bind_all(account_id, amount, now, commerce_id, h, static_cast<int64_t>(d));
    TV_TRY(st.run());
    // The count belongs to the last write on this connection, so it must be read before another
    // write runs.
    if (conn.changes() == 1) return {};
    TV_TRY(check_active_account_balance(conn, commerce_id, account_id, amount));
    // Reached when the UPDATE matched nothing yet the check just after it accepts the same amount,
    // so the row changed between the two statements.
    return fail(CoreError::validation(std::string(kConcurrentDebitText)));
}

Status credit_treasury_account(db::Connection& conn, const std::string& commerce_id,
                               const std::string& account_id, double amount, const std::string& now) {
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    // A negative amount goes through the same addition: a balance of 50 with -20 becomes 30, with
    // no test that it stays above zero. An account that does not match gives success with no money
    // moved, which is why the caller's earlier check matters.
    return db::execute(conn,
                       "UPDATE treasury_accounts SET balance=CASE WHEN ABS(balance+?2) < 9007199254740.992\n"
                       " THEN ROUND(balance+?2,?5) ELSE ROUND(balance+?2) END, updated_at=?3 WHERE id=?1 AND "
                       "commerce_id=?4",
                       account_id, amount, now, commerce_id, static_cast<int64_t>(d));
}

Status check_active_account_balance(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& account_id, double amount) {
    return check_balance(conn, commerce_id, account_id, amount, true);
}

// Accepts an inactive account, so a success here does not mean that debit_treasury_account, which
// requires active=1, will accept the same amount.
Status check_account_balance(db::Connection& conn, const std::string& commerce_id,
                             const std::string& account_id, double amount) {
    return check_balance(conn, commerce_id, account_id, amount, false);
}

Status require_active_treasury_account(db::Connection& conn, const std::string& commerce_id,
                                       const std::string& account_id) {
    TV_TRY_ASSIGN(const bool ok,
                  account_exists(conn,
                                 "SELECT EXISTS(SELECT 1 FROM treasury_accounts\n WHERE id=?1 AND commerce_id=?2 AND "
                                 "active=1 AND deleted=0)",
                                 commerce_id, account_id));
    if (!ok) return fail(CoreError::validation(std::string(kAccountNotUsableText)));
    return {};
}

Status require_origin_treasury_account(db::Connection& conn, const std::string& commerce_id,
                                       const std::string& account_id) {
    // active is absent from this query: an account switched off after a payment can still take
    // that money back, while one marked deleted cannot.
    TV_TRY_ASSIGN(const bool ok,
                  account_exists(
                      conn,
                      "SELECT EXISTS(SELECT 1 FROM treasury_accounts\n WHERE id=?1 AND commerce_id=?2 AND deleted=0)",
                      commerce_id, account_id));
    if (!ok) return fail(CoreError::validation(std::string(kOriginAccountMissingText)));
    return {};
}

Status require_account_for_payment_mode(std::string_view mode_label,
                                        const std::optional<std::string>& account_id) {
    // A non-blank id is enough here; whether that account exists or is active is left to the
    // database checks.
    if (account_id && !trim_unicode(*account_id).empty()) return {};
    const std::string mode = lower_unicode(trim_unicode(mode_label));
    if (mode.empty()) return {};
    // The search compares bytes, so accented words also stand in the list without their accent,
    // and all are in lower case like the label.
    static constexpr std::array<std::string_view, 10> kCashWords = {
        "comptant", "espèce", "espece", "cash", "liquide", "caisse", "tiroir", "crédit", "credit", "avance"};
    // A word may stand anywhere in the label: "Paiement comptant" passes through "comptant",
    // whereas "Virement" holds none of the words and is refused.
    for (std::string_view w : kCashWords)
        if (mode.find(w) != std::string::npos) return {};
    return fail(CoreError::validation("Le mode de paiement « " + std::string(mode_label) +
                                      " » exige un compte de trésorerie (sans compte, l'argent serait compté "
                                      "comme espèces)."));
}

Result<TreasuryAccountOutput> create_treasury_account(db::Connection& conn, const MemberContext& caller,
                                                               const CreateAccountInput& input) {
    const std::string title = trim_unicode(input.title);
    if (title.empty()) return fail(CoreError::validation(std::string(kAccountTitleRequiredText)));
    if (input.balance < 0) return fail(CoreError::validation(std::string(kNegativeOpeningBalanceText)));
    TV_TRY(require_sane_amount(input.balance));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));

    const std::string id = new_money_id("TRY-");
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    // Rounded once, so that the stored balance and the opening movement carry the same figure.
    const double opening = round_amount(input.balance, d);
    // The account, its opening movement and both change records stand or
    // fall together.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn,
                       "INSERT INTO treasury_accounts\n (id, commerce_id, title, subtitle, type, balance, active, "
                       "as_payment, note, created_at, updated_at)\n VALUES (?1,?2,?3,?4,?5,?6,1,?7,?8,?9,?9)",
                       id, caller.commerce_id, title, input.subtitle, input.account_type, opening,
                       static_cast<int64_t>(input.as_payment ? 1 : 0), input.note, now));
    // An account opened at zero gets no movement. With a tolerance of 0.005, an opening of 0.01
    // gets one.
    if (opening >= tolerance_for_decimals(d)) {
        // already_counted tells the ledger that the INSERT has put this money in the balance;
        // counted again, an opening of 100 would show as 200.
        TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = id,
                                        .amount = opening,
                                        .kind = "opening",
                                        .root = sync::MovementRoot{"treasury_account", id},
                                        .label = "Solde d'ouverture",
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name,
                                        .balance = ledger::BalanceChange::already_counted},
                                       now));
    }
    TV_TRY(sync::capture_treasury_account(conn, caller.commerce_id, id, now));
    TV_TRY(txn.commit());
    return TreasuryAccountOutput{id, title, input.account_type, input.balance, input.as_payment};
}

Status update_treasury_account(db::Connection& conn, const MemberContext& caller,
                               const UpdateAccountInput& input) {
    TV_TRY(check_title(input.title));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    const std::string title = trim_unicode(input.title);
    // Title, type and as_payment are set on every edit, subtitle and note only when the request
    // gives them. Balance and active are not part of the edit: they change through the postings
    // and set_treasury_account_active.
    sync::TreasuryAccountEdit edit;
    edit.title = title;
    if (input.subtitle) edit.subtitle = *input.subtitle;
    edit.type = input.account_type;
    edit.as_payment = input.as_payment ? 1 : 0;
    if (input.note) edit.note = *input.note;
    return sync::update_treasury_account_row(conn, caller.commerce_id, input.id, edit, now_rfc3339());
}

Status set_treasury_account_active(db::Connection& conn, const MemberContext& caller,
                                   const std::string& account_id, bool active) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    const std::string now = now_rfc3339();
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            TV_TRY(db::execute(conn,
                               "UPDATE treasury_accounts SET active=?2, updated_at=?3 WHERE id=?1 AND "
                               "commerce_id=?4",
                               account_id, static_cast<int64_t>(active ? 1 : 0), now, caller.commerce_id));
            // SQLite counts the rows matched, not those whose value differs, so switching on an
            // already active account succeeds; zero means that the commerce has no such account,
            // and the error keeps the change from being recorded.
            if (conn.changes() == 0) return fail(CoreError::not_found());
            return {};
        },
        [&]() { return sync::capture_treasury_account(conn, caller.commerce_id, account_id, now); });
}

Status delete_treasury_account(db::Connection& conn, const MemberContext& caller, const std::string& account_id) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // The balance test, the usage test and the delete run under the write
    // lock, so no money can land on the account in between.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    db::Stmt st =
        conn.prepare("SELECT balance FROM treasury_accounts WHERE id=?1 AND commerce_id=?2 AND deleted=0");
    st.bind_all(account_id, caller.commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row || st.is_null(0)) return fail(CoreError::not_found());
    const double balance = st.f64(0);
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    // The absolute value makes a negative balance block the deletion too: -20 is refused, while
    // with a tolerance of 0.005 a residue of 0.004 is let through.
    if (std::fabs(balance) >= tolerance_for_decimals(d))
        return fail(CoreError::validation(std::string(kAccountHoldsMoneyText)));
    // Every row that names the account, movements and purchases included:
    // removing the account would leave them pointing at nothing.
    TV_TRY_ASSIGN(auto used, db::query_i64(conn,
                                           "SELECT EXISTS(SELECT 1 FROM treasury_transfers WHERE from_account_id=?1 "
                                           "OR to_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM cash_movements WHERE treasury_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM expenses WHERE treasury_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM sale_payments WHERE treasury_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM customer_credit_payments WHERE "
                                           "treasury_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM supplier_debt_payments WHERE "
                                           "treasury_account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM treasury_movements WHERE account_id=?1)\n"
                                           " OR EXISTS(SELECT 1 FROM purchases WHERE treasury_account_id=?1)",
                                           account_id));
    const std::string now = now_rfc3339();
    if (used.value_or(0) != 0) {
        // active goes to 0 together with deleted, so a query that tests only active leaves the
        // account out too. The row still exists, so it is captured like any other edit.
        TV_TRY(db::execute(conn,
                           "UPDATE treasury_accounts SET deleted=1, active=0, updated_at=?3 WHERE id=?1 AND "
                           "commerce_id=?2",
                           account_id, caller.commerce_id, now));
        TV_TRY(sync::capture_treasury_account(conn, caller.commerce_id, account_id, now));
    } else {
        TV_TRY(db::execute(conn, "DELETE FROM treasury_accounts WHERE id=?1 AND commerce_id=?2", account_id,
                           caller.commerce_id));
        // No row is left to read, so the sync record is built from the entity name and the id.
        TV_TRY(sync::capture_delete(conn, caller.commerce_id, "treasury_account", account_id, now));
    }
    // Written for both kinds of deletion, and before the commit, so that the audit line exists
    // only if the deletion does.
    TV_TRY(write_audit_line(conn, caller, "account_delete", "Compte de trésorerie supprimé", account_id,
                            std::nullopt));
    return txn.commit();
}

}  // namespace tarveno

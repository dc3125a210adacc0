/*
 * Writes the movement rows behind drawers, treasury accounts and customer advances, and after each
 * row its change record for sync. Drawers and advances are pure sums of rows, so their postings
 * are an insert and a capture, and rely on the caller's transaction to hold the two together. A
 * treasury account also keeps a balance, so its posting changes that first and wraps the steps in
 * a transaction of its own. Amounts are signed throughout, and a negative one takes money out.
 */
#include "core/cash/ledger.hpp"

#include <cmath>

#include "core/base/ids.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/treasury.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/customer.hpp"

namespace tarveno::ledger {

namespace {

// Lists the same columns in the same order as the keeping variant below, because post_to_drawer
// binds one argument list to whichever it picks. A column added to one must be added to both.
constexpr std::string_view kDrawerInsertSql =
    "INSERT INTO cash_movements\n"
    " (id, cash_session_id, commerce_id, ref, type, detail, mode_label,\n"
    "  amount, seller_id, created_at, root_type, root_id)\n"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
// In SQLite, OR IGNORE skips a row that breaks a NOT NULL or CHECK constraint as well as one whose
// id exists, and reports no error in either case.
constexpr std::string_view kDrawerInsertKeepSql =
    "INSERT OR IGNORE INTO cash_movements\n"
    " (id, cash_session_id, commerce_id, ref, type, detail, mode_label,\n"
    "  amount, seller_id, created_at, root_type, root_id)\n"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
constexpr std::string_view kAccountInsertSql =
    "INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, label, created_by, "
    "created_by_name, created_at, root_type, root_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
// A change record applied twice must write one row: an id already stored is
// kept as it was.
constexpr std::string_view kAdvanceInsertSql =
    "INSERT OR IGNORE INTO customer_advances\n"
    " (id, commerce_id, client_id, amount, kind, ref_id, created_at)\n"
    " VALUES (?1,?2,?3,?4,?5,?6,?7)";

// Turns a signed posting into a balance update. Guarded, -30 becomes a debit of 30 and +30 a
// credit of 30; unconditional, -30 goes to the credit function as it is and lowers the balance by
// 30.
Status change_balance(db::Connection& conn, const std::string& commerce_id, const AccountPosting& p,
                      const std::string& now) {
    const std::string account(p.account_id);
    switch (p.balance) {
        case BalanceChange::guarded:
            // signbit: a withdrawal that rounded to -0 is still a withdrawal,
            // and the guarded debit still checks its account.
            if (std::signbit(p.amount)) return debit_treasury_account(conn, commerce_id, account, -p.amount, now);
            return credit_treasury_account(conn, commerce_id, account, p.amount, now);
        case BalanceChange::unconditional:
            return credit_treasury_account(conn, commerce_id, account, p.amount, now);
        // Nothing to change here, yet post_to_account still writes the movement, so the account's
        // history accounts for its opening balance.
        case BalanceChange::already_counted:
            return {};
    }
    // Reached just when the value is none of the enumerators, which C++ allows for an enum class.
    return {};
}

}  // namespace

// Opens no transaction: if the capture fails after the insert, it is the caller's rollback that
// removes the row. Whether the drawer holds the cash is not tested here either.
Status post_to_drawer(db::Connection& conn, std::string_view commerce_id, const DrawerPosting& p,
                      std::string_view now) {
    TV_TRY(db::execute(conn, p.keep_existing ? kDrawerInsertKeepSql : kDrawerInsertSql, p.id, p.session_id,
                       commerce_id, p.ref, p.type, p.detail, p.mode_label, p.amount, p.seller_id, now, p.root_type,
                       p.root_id));
    return sync::capture_cash_movement(conn, commerce_id, p.id, now);
}

// Leaves keep_existing off: with a fresh id on each call, calling it twice posts the money twice.
// Guarding against repeats is up to the caller, as the expense code does with its key and status.
Status post_cash_to_drawer(db::Connection& conn, std::string_view commerce_id, std::string_view session_id,
                           const std::optional<std::string>& ref, std::string_view type, const std::string& detail,
                           double amount, std::string_view seller_id, std::string_view root_type,
                           const std::string& root_id, std::string_view now) {
    return post_to_drawer(conn, commerce_id,
                          {.id = new_money_id("CMV-"),
                           .session_id = session_id,
                           .ref = ref,
                           .type = type,
                           .detail = detail,
                           .mode_label = "Comptant",
                           .amount = amount,
                           .seller_id = seller_id,
                           .root_type = root_type,
                           .root_id = root_id},
                          now);
}

Status post_to_account(db::Connection& conn, std::string_view commerce_id, const AccountPosting& p,
                       std::string_view now) {
    const std::string id = p.id ? *p.id : new_prefixed_id("TMV-");
    // Falls back on the id just chosen, so the id must be settled first. A posting without a root
    // under id "TMV-1" gets the root ("manual", "TMV-1").
    const sync::MovementRoot root = p.root ? *p.root : sync::MovementRoot{"manual", id};
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(change_balance(conn, std::string(commerce_id), p, std::string(now)));
    TV_TRY(db::execute(conn, kAccountInsertSql, id, commerce_id, p.account_id, p.amount, p.kind, p.label,
                       p.created_by, p.created_by_name, now, root.type, root.id));
    // Unlike the drawer and advance captures, this one is passed the values themselves, so they
    // must match what the insert above stored.
    TV_TRY(sync::capture_treasury_movement(conn, commerce_id,
                                           {.id = id,
                                            .account_id = p.account_id,
                                            .amount = p.amount,
                                            .kind = p.kind,
                                            .root = root,
                                            .label = p.label,
                                            .created_by = p.created_by,
                                            .created_by_name = p.created_by_name},
                                           now));
    return txn.commit();
}

// Like the drawer posting, needs the caller's transaction to bind row and change record. Nothing
// here stops the sum from going negative: rows of 50 and -70 leave -20.
Status post_to_advance(db::Connection& conn, std::string_view commerce_id, const AdvancePosting& p,
                       std::string_view now) {
    TV_TRY(db::execute(conn, kAdvanceInsertSql, p.id, commerce_id, p.client_id, p.amount, p.kind, p.ref_id,
                       now));
    return sync::capture_customer_advance(conn, commerce_id, p.id, now);
}

}  // namespace tarveno::ledger

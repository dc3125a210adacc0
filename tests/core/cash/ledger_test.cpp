// The ledger's postings: each writes its movement, its balance change and its
// change record, or nothing at all.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/cash/ledger.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Checks the two low-level postings, one to a treasury account and one to a cash drawer, directly
// and without the business functions above them. An account posting ties together a movement row,
// a balance change and a change record, and the tests verify that all of them appear or none does.
// Drawer postings are checked for what happens when the same movement id is posted twice.
class Ledger : public testing::CashTest {
  protected:
    // Change records pile up from case to case, so tests compare this number before and after a
    // posting instead of expecting a fixed total.
    int64_t changes() { return count("SELECT COUNT(*) FROM sync_operations"); }
};

TEST_F(Ledger, AccountPostings) {
    using ledger::BalanceChange;
    struct Case {
        const char* name;
        std::string account;
        double amount;
        // Decides what the posting does to the balance: guarded refuses a debit the account can't
        // cover, unconditional applies it anyway, and already_counted writes the movement but
        // leaves the balance alone.
        BalanceChange balance;
        std::optional<std::string> id;
        // Empty when the posting succeeds.
        std::string refusal;
        double balance_after;
    };
    // Each row starts from a balance of 10, so -11 is refused when guarded while -15 gives -5 when
    // unconditional. The -0.0 row matters because -0.0 < 0 is false: a plain sign test would not
    // see a withdrawal. It targets the inactive TRY-I, whose refusal proves that the account check
    // still ran.
    const Case cases[] = {
        {"money in is added", "TRY-A", 5, BalanceChange::guarded, {}, "", 15},
        {"money out takes the guarded debit", "TRY-A", -3, BalanceChange::guarded, {}, "", 7},
        {"a withdrawal above the balance writes nothing", "TRY-A", -11, BalanceChange::guarded, {},
         "Solde insuffisant sur ce compte : 10.00 disponible, 11.00 demandé.", 10},
        {"a withdrawal that rounded to minus zero still checks its account", "TRY-I", -0.0,
         BalanceChange::guarded, {}, "Ce compte de trésorerie est désactivé : choisissez un compte actif.", 10},
        {"an unconditional posting may take the balance below zero", "TRY-A", -15, BalanceChange::unconditional,
         {}, "", -5},
        {"an opening balance is already counted", "TRY-A", 7, BalanceChange::already_counted, {}, "", 10},
        {"a fixed id is kept", "TRY-A", 2, BalanceChange::guarded, std::string("TMV-FIXED"), "", 12},
    };
    add_account(euro, "TRY-A", 10);
    add_account(euro, "TRY-I", 10, "Coffre", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts both accounts back to 10 and empties the movements, so the rows don't depend on
        // their order and the queries below can read the single movement without a filter.
        exec("UPDATE treasury_accounts SET balance=10");
        exec("DELETE FROM treasury_movements");
        const int64_t before = changes();
        const Status posted = ledger::post_to_account(conn(), euro.commerce_id,
                                                      {.id = c.id,
                                                       .account_id = c.account,
                                                       .amount = c.amount,
                                                       .kind = "manual_test",
                                                       .label = "Test",
                                                       .created_by = euro.account_id,
                                                       .created_by_name = euro.account_name,
                                                       .balance = c.balance},
                                                      "2026-01-01T00:00:00+00:00");
        // Checked before the branch so that it covers refusals too: these must leave the balance
        // at 10.
        EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='" + c.account + "'"), c.balance_after);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(posted);
            EXPECT_EQ(posted.error().text, c.refusal);
            EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);
            EXPECT_EQ(changes(), before);
            continue;
        }
        ASSERT_TRUE(posted) << posted.error().text;
        EXPECT_EQ(real("SELECT amount FROM treasury_movements"), c.amount);
        if (c.id) {
            EXPECT_EQ(text("SELECT id FROM treasury_movements"), *c.id);
        }
        // Holds for already_counted as well: the posting is recorded even though the balance did
        // not move.
        EXPECT_EQ(changes(), before + 1);
    }
}

// An account posting is one unit even outside any transaction: when its
// change record cannot be written, neither its movement nor the balance
// change is kept.
TEST_F(Ledger, AccountPostingWhoseChangeRecordFailsLeavesNothing) {
    add_account(euro, "TRY-A", 10);
    // RAISE(ABORT) undoes only the statement that failed. Rows written by earlier statements would
    // stay, so the posting has to roll back its own movement and balance change. A TEMP trigger
    // exists only for this connection.
    exec(
        "CREATE TEMP TRIGGER refuse_capture BEFORE INSERT ON sync_operations "
        "BEGIN SELECT RAISE(ABORT, 'capture refused'); END");
    // Money in and money out update the balance in different ways, so both signs have to be seen
    // undoing their work.
    for (const double amount : {5.0, -3.0}) {
        SCOPED_TRACE(amount);
        const Status posted = ledger::post_to_account(
            conn(), euro.commerce_id, {.account_id = "TRY-A", .amount = amount, .kind = "manual_test"},
            "2026-01-01T00:00:00+00:00");
        EXPECT_FALSE(posted);
        EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-A'"), 10);
        EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);
    }
    exec("DROP TRIGGER refuse_capture");
}

TEST_F(Ledger, DrawerPostingWithAKnownIdIsWrittenOnce) {
    exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id) VALUES ('CSH-1', 'COM-2', 'C1', 'ACC-E')");
    // The id is fixed by the caller, and keep_existing turns a second posting under that id into a
    // success that writes nothing.
    const ledger::DrawerPosting posting{.id = "CMV-ONCE",
                                        .session_id = "CSH-1",
                                        .type = "Annulation",
                                        .detail = "Annulation vente V1",
                                        .mode_label = "Comptant",
                                        .amount = -4,
                                        .seller_id = euro.account_id,
                                        .root_type = "sale_cancel",
                                        .root_id = "SAL-1",
                                        .keep_existing = true};
    ASSERT_TRUE(ledger::post_to_drawer(conn(), euro.commerce_id, posting, "2026-01-01T00:00:00+00:00"));
    // The later time tells the two postings apart: created_at must keep the first one, which rules
    // out an overwrite.
    ASSERT_TRUE(ledger::post_to_drawer(conn(), euro.commerce_id, posting, "2026-01-01T00:00:01+00:00"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE id='CMV-ONCE'"), 1);
    EXPECT_EQ(text("SELECT created_at FROM cash_movements WHERE id='CMV-ONCE'"), "2026-01-01T00:00:00+00:00");

    // Without keep_existing a repeated id is the database's error.
    ledger::DrawerPosting again = posting;
    // Shows that tolerance for a repeated id has to be asked for. Without the flag the posting
    // fails and the first row remains the only one.
    again.keep_existing = false;
    EXPECT_FALSE(ledger::post_to_drawer(conn(), euro.commerce_id, again, "2026-01-01T00:00:02+00:00"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 1);
}

}  // namespace
}  // namespace tarveno

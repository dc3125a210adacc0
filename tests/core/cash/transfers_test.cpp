// Manual treasury movements and transfers, with their idempotency keys.
#include <gtest/gtest.h>

#include "core/cash/transfers.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Runs manual movements and transfers against the fixture's database, comparing each returned
// error text with the rows left behind. The helpers keep the tests short: one builds an input
// aimed at TRY-A by default, the other reads the stored balance back for exact comparison. State
// builds up inside a test, so the expected balances and row counts depend on the calls before
// them, and an inserted call shifts the later figures. Tables of refused inputs run after the
// accepted ones, and a closing count shows that the refusals wrote nothing.
class Transfers : public testing::CashTest {
  protected:
    double balance(const std::string& id) {
        return real("SELECT balance FROM treasury_accounts WHERE id='" + id + "'");
    }
    // The argument order differs from the struct's: the kind comes first and the account last,
    // since TRY-A is the usual target, while the braces fill account, amount, kind, motif and key.
    ManualMovementInput manual(std::string kind, double amount, std::string motif = "Motif",
                                        std::optional<std::string> key = {}, std::string account = "TRY-A") {
        return {std::move(account), amount, std::move(kind), std::move(motif), std::move(key)};
    }
};

TEST_F(Transfers, ManualMovements) {
    add_account(owner, "TRY-A", 1000);
    add_account(euro, "TRY-E", 0);
    // Taking the whole balance is allowed: 1000 out of 1000 leaves 0. The row read back next shows
    // the motif trimmed and the outgoing amount stored as negative.
    ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("withdrawal", 1000, "  Frais  ")));
    EXPECT_EQ(balance("TRY-A"), 0);
    EXPECT_EQ(text("SELECT kind || '|' || amount || '|' || label || '|' || root_type FROM treasury_movements"),
              "withdrawal|-1000.0|Frais|manual");
    EXPECT_EQ(add_treasury_movement(conn(), owner, manual("adjust_out", 1)).error().text,
              "Solde insuffisant sur ce compte : 0 disponible, 1 demandé.");
    // Rounded to the currency on the way in and out, so the balance is the
    // sum of the movements recorded.
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("deposit", 10.005, "x", {}, "TRY-E")));
    // 10.005 becomes 10.01 both in the balance and in the movement. If only one of them were
    // rounded, the two would drift apart by half a cent.
    EXPECT_EQ(balance("TRY-E"), 10.01);
    EXPECT_EQ(real("SELECT amount FROM treasury_movements WHERE account_id='TRY-E'"), 10.01);
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("adjust_out", 10.005, "x", {}, "TRY-E")));
    EXPECT_EQ(balance("TRY-E"), 0);
    // The second movement rounds the same way, to -10.01, so 10.01 - 10.01 gives exactly 0.
    EXPECT_EQ(real("SELECT SUM(amount) FROM treasury_movements WHERE account_id='TRY-E'"), 0);

    struct Case {
        const char* name;
        MemberContext who;
        ManualMovementInput in;
        std::string text;
    };
    // Some rows pin the order of the checks: "Deposit" with amount 0 reports the amount, so that
    // check comes before the kind. Kinds match exactly, without trimming or case folding. TRY-A is
    // empty by now, but these are all deposits, so a short balance cannot explain a refusal.
    const Case cases[] = {
        {"no right", cashier, manual("deposit", 5), "Permission « ajuster_tresorerie » refusée pour le rôle « Caissier »"},
        {"zero before kind", owner, manual("Deposit", 0), "Le montant doit être supérieur à 0."},
        {"absurd", owner, manual("deposit", 1e300), "Montant invalide."},
        {"blank motif", owner, manual("deposit", 5, "   "), "Le motif est obligatoire."},
        {"capital letter", owner, manual("Deposit", 5), "Type de mouvement inconnu."},
        {"leading space", owner, manual(" deposit", 5), "Type de mouvement inconnu."},
        {"other commerce", owner, manual("deposit", 5, "x", {}, "TRY-E"),
         "Compte de trésorerie introuvable, inactif ou supprimé."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = add_treasury_movement(conn(), c.who, c.in);
        // The error is read only once the call is known to have failed. ASSERT leaves the whole
        // test, so the later rows are not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
    // Three rows: the withdrawal, the deposit and the accepted adjust_out. Neither the overdrawn
    // adjustment nor the table's rows left one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 3);
}

TEST_F(Transfers, DepositsStayOnTheMoneyGrid) {
    add_account(euro, "TRY-E", 0.1);
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("deposit", 0.2, "x", {}, "TRY-E")));
    // In doubles 0.1 + 0.2 is 0.30000000000000004, so this exact comparison holds only if the new
    // balance is rounded after the addition.
    EXPECT_EQ(balance("TRY-E"), 0.3);
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("adjust_in", 1.0004, "x", {}, "TRY-E")));
    // 1.0004 counts as 1.00, and 0.3 + 1.00 gives 1.3.
    EXPECT_EQ(balance("TRY-E"), 1.3);
}

// In a currency without decimals, three rounds of a deposit of 0.4, a deposit
// of 10 and a withdrawal of 10 leave the balance at the sum of the movements
// (nothing): a deposit off the currency's grid would leave 1.2 in the
// movements and 0 in the balance.
TEST_F(Transfers, BalanceFollowsItsMovementsInWholeUnits) {
    add_account(owner, "TRY-A", 0);
    for (int i = 0; i < 3; ++i) {
        // 0.4 is above zero and so accepted, yet it rounds to 0 and leaves the balance alone.
        ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 0.4)));
        ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 10)));
        ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("withdrawal", 10)));
    }
    EXPECT_EQ(balance("TRY-A"), 0);
    EXPECT_EQ(real("SELECT SUM(amount) FROM treasury_movements WHERE account_id='TRY-A'"), 0);
}

// Past 2^53 / 1000 a balance keeps whole units: SQLite's ROUND with decimals
// misreads such values (2000000000000012 would come back as ...011).
TEST_F(Transfers, HugeBalancesKeepWholeUnits) {
    // 2e15 is below 2^53, so whole units are still exact, but neighbouring doubles are 0.25 apart
    // here. The 0.1 of the 12.1 deposited next cannot be held, and the balance ends on ...012.
    add_account(euro, "TRY-E", 2e15);
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("deposit", 12.1, "x", {}, "TRY-E")));
    EXPECT_EQ(balance("TRY-E"), 2000000000000012.0);
    ASSERT_TRUE(add_treasury_movement(conn(), euro, manual("withdrawal", 12, "x", {}, "TRY-E")));
    EXPECT_EQ(balance("TRY-E"), 2e15);
}

TEST_F(Transfers, ManualMovementKeys) {
    add_account(owner, "TRY-A", 0);
    ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 100, "Apport", "K1")));
    // The same key with the same content succeeds again without a second credit, which is why the
    // balance stays at 100.
    ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 100, "Apport", "K1")));
    EXPECT_EQ(balance("TRY-A"), 100);
    // Only the motif differs, and that is enough for a conflict, because the motif is part of the
    // stored request text checked below.
    EXPECT_EQ(add_treasury_movement(conn(), owner, manual("deposit", 100, "Autre", "K1")).error().text,
              "Clé d'idempotence déjà utilisée pour une autre opération.");
    EXPECT_EQ(text("SELECT request_hash FROM idempotency_keys"), "TRY-A|100|deposit|Apport");
    // A blank key is no key: both movements are written.
    ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 1, "x", "")));
    ASSERT_TRUE(add_treasury_movement(conn(), owner, manual("deposit", 1, "x", "  ")));
    // 100 from the keyed deposit, counted once, plus 1 and 1 from the two blank-keyed ones.
    EXPECT_EQ(balance("TRY-A"), 102);
}

TEST_F(Transfers, Transfers) {
    add_account(owner, "TRY-A", 1000, "Caisse");
    add_account(owner, "TRY-B", 0, "Banque");
    add_account(owner, "TRY-I", 0, "Inactif", false);
    // The currency has no decimals, so 99.6 is moved as 100. The result, both balances and the
    // transfer row must all show the rounded figure.
    auto r = create_treasury_transfer(conn(), owner, {"TRY-A", "TRY-B", 99.6, "Versement", "T1"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->amount, 100);
    EXPECT_EQ(balance("TRY-A"), 900);
    EXPECT_EQ(balance("TRY-B"), 100);
    // One transfer writes two movements, one for each account, tied together by root_id and
    // sharing one label made of the title and both account names.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements WHERE label='Versement · Caisse → Banque' AND "
                    "root_type='transfer' AND root_id='" + r->id + "'"),
              2);
    EXPECT_EQ(text("SELECT title || '|' || amount FROM treasury_transfers"), "Versement|100.0");
    auto replay = create_treasury_transfer(conn(), owner, {"TRY-A", "TRY-B", 99.6, "Versement", "T1"});
    ASSERT_TRUE(replay);
    // The replay returns the first result whole, including its id, rather than a new transfer.
    EXPECT_EQ(*replay, *r);
    EXPECT_EQ(balance("TRY-A"), 900);

    auto small = create_treasury_transfer(conn(), owner, {"TRY-A", "TRY-B", 0.3, std::nullopt, std::nullopt});
    ASSERT_TRUE(small);
    // 0.3 passes the "greater than 0" check before rounding, then becomes 0. The transfer and its
    // movements are still written.
    EXPECT_EQ(small->amount, 0);
    EXPECT_EQ(text("SELECT label FROM treasury_movements WHERE root_id='" + small->id + "' LIMIT 1"),
              "Caisse → Banque");

    struct Case {
        const char* name;
        MemberContext who;
        CreateTransferInput in;
        std::string text;
    };
    // TRY-A holds 900 here, so asking for 901 is refused by one unit. The last row reuses T1 with
    // another amount and no title, which counts as a different operation.
    const Case cases[] = {
        {"same account first", seller, {"TRY-A", "TRY-A", 5, {}, {}}, "Les deux comptes doivent être différents."},
        {"zero", owner, {"TRY-A", "TRY-B", 0, {}, {}}, "Le montant doit être supérieur à 0."},
        {"no right", cashier, {"TRY-A", "TRY-B", 5, {}, {}},
         "Permission « transferts_tresorerie » refusée pour le rôle « Caissier »"},
        {"inactive target", owner, {"TRY-A", "TRY-I", 5, {}, {}},
         "Compte de trésorerie introuvable, inactif ou supprimé."},
        {"short source", owner, {"TRY-A", "TRY-B", 901, {}, {}},
         "Solde insuffisant sur ce compte : 900 disponible, 901 demandé."},
        {"key reused", owner, {"TRY-A", "TRY-B", 5, {}, "T1"}, "Clé d'idempotence déjà utilisée pour une autre opération."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = create_treasury_transfer(conn(), c.who, c.in);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text, c.text);
    }
    EXPECT_EQ(balance("TRY-A"), 900);
    // The first transfer and the one rounded to 0. The replay and the refused cases add no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_transfers"), 2);
}

}  // namespace
}  // namespace tarveno

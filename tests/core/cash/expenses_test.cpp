// Expenses: creation from an account or the drawer, replay by key,
// and cancellation.
#include <gtest/gtest.h>

#include <limits>

#include "core/cash/expenses.hpp"
#include "core/cash/session.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Checks that an expense takes its money from the right place and that cancelling it puts the
// money back there. With an account id, create_expense debits that treasury account; with none, it
// takes cash from the member's open drawer. An idempotency key makes a repeated request answer
// with the first expense instead of paying twice. The tests follow the money through account
// balances, treasury movements and the drawer sum, so a refused call must leave these as they
// were.
class Expenses : public testing::CashTest {
  protected:
    // Leaves the payment mode and the other fields at their defaults. Without an account the
    // expense is a drawer expense, and without a key each call is a new one.
    CreateExpenseInput expense(std::string label, double amount, std::optional<std::string> account = {},
                                        std::optional<std::string> key = {}) {
        CreateExpenseInput in;
        in.label = std::move(label);
        in.amount = amount;
        in.treasury_account_id = std::move(account);
        in.idempotency_key = std::move(key);
        return in;
    }
    double balance(const std::string& id) {
        return real("SELECT balance FROM treasury_accounts WHERE id='" + id + "'");
    }
};

TEST_F(Expenses, FromAnAccount) {
    add_account(owner, "TRY-A", 2000);
    // The label is trimmed and 1500.4 is rounded to 1500 for GNF, so the account goes from 2000 to
    // 500.
    auto r = create_expense(conn(), owner, expense("  Loyer  ", 1500.4, "TRY-A", "K1"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->label, "Loyer");
    EXPECT_EQ(r->amount, 1500);
    EXPECT_EQ(r->status, "Validée");
    // rfind with position 0 can only match at the start, so this tests the prefix without fixing
    // the rest of the reference.
    EXPECT_EQ(r->reference.rfind("DEP-", 0), 0u);
    EXPECT_EQ(balance("TRY-A"), 500);
    EXPECT_EQ(text("SELECT kind || '|' || amount || '|' || label FROM treasury_movements"),
              "expense|-1500.0|Dépense : Loyer");
    // The stored request has the trimmed label but the amount before rounding. That is why the
    // repeat below, sent without the blanks around "Loyer", still matches.
    EXPECT_EQ(text("SELECT request_hash FROM idempotency_keys"), "1500.4|Loyer|TRY-A");
    EXPECT_EQ(text("SELECT expense_date FROM expenses").size(), 10u);

    // The same request again answers the first expense and writes nothing.
    auto again = create_expense(conn(), owner, expense("Loyer", 1500.4, "TRY-A", "K1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 1);
    // Same key, different amount: the stored request no longer matches, so the call is refused
    // rather than answered with the first expense.
    EXPECT_EQ(create_expense(conn(), owner, expense("Loyer", 1, "TRY-A", "K1")).error().text,
              "Clé d'idempotence déjà utilisée pour une autre opération.");
    // Sent without a key, so it is a new expense and meets the balance check: 501 against the 500
    // left.
    EXPECT_EQ(create_expense(conn(), owner, expense("Loyer", 501, "TRY-A")).error().text,
              "Solde insuffisant sur ce compte : 500 disponible, 501 demandé.");

    // The refund takes the balance from 500 back to 2000. The second cancellation must be refused,
    // or the 1500 would be credited twice.
    ASSERT_TRUE(cancel_expense(conn(), owner, r->id));
    EXPECT_EQ(balance("TRY-A"), 2000);
    EXPECT_EQ(cancel_expense(conn(), owner, r->id).error().text, "Cette dépense est déjà annulée.");
    EXPECT_EQ(text("SELECT status FROM expenses"), "Annulée");
}

TEST_F(Expenses, BlankKeyIsNoKey) {
    add_account(owner, "TRY-A", 2000);
    auto a = create_expense(conn(), owner, expense("Eau", 10, "TRY-A", ""));
    auto b = create_expense(conn(), owner, expense("Eau", 10, "TRY-A", ""));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    // An empty key is stored as NULL. Kept as a real key, it would turn the second call into a
    // replay, and the balance would be 1990 instead of 2000 - 10 - 10 = 1980.
    EXPECT_EQ(count("SELECT COUNT(*) FROM expenses WHERE idempotency_key IS NULL"), 2);
    EXPECT_EQ(balance("TRY-A"), 1980);
}

// A key belongs to its commerce: another shop of the server may use it too.
TEST_F(Expenses, OneKeyInTwoCommerces) {
    add_account(owner, "TRY-A", 2000);
    add_account(euro, "TRY-E", 2000);
    auto a = create_expense(conn(), owner, expense("Eau", 10, "TRY-A", "K-SHARED"));
    auto b = create_expense(conn(), euro, expense("Eau", 10, "TRY-E", "K-SHARED"));
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    // If keys were looked up without their commerce, the second call would be taken for a reuse of
    // the first one and TRY-E would not be debited.
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(balance("TRY-E"), 1990);
}

TEST_F(Expenses, FromTheDrawer) {
    EXPECT_EQ(create_expense(conn(), owner, expense("Taxi", 50)).error().text,
              "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.");
    auto s = open_cash_session(conn(), owner, 100);
    ASSERT_TRUE(s);
    // An empty account id means the same as none, so the request goes to the drawer and is checked
    // against its 100 in cash.
    EXPECT_EQ(create_expense(conn(), owner, expense("Taxi", 101, std::string(""))).error().text,
              "Espèces insuffisantes en caisse : disponible 100, demandé 101.");
    auto r = create_expense(conn(), owner, expense("Taxi", 60, std::string("")));
    ASSERT_TRUE(r) << r.error().text;
    // COALESCE is needed because joining NULL with || makes the whole result NULL in SQL.
    EXPECT_EQ(text("SELECT COALESCE(treasury_account_id,'none') || '|' || cash_session_id FROM expenses"),
              "none|" + s->id);
    EXPECT_EQ(text("SELECT type || '|' || mode_label || '|' || amount || '|' || detail || '|' || root_type FROM "
                   "cash_movements WHERE root_id='" + r->id + "'"),
              "Sortie|Comptant|-60.0|Dépense : Taxi|expense");
    // The third argument is the opening fund the movements are added to: 100 - 60 = 40.
    EXPECT_EQ(sum_cash_session_movements(conn(), s->id, 100), 40);
    // Cancelled by another member while the drawer is open: back into that drawer.
    ASSERT_TRUE(cancel_expense(conn(), owner, r->id));
    EXPECT_EQ(sum_cash_session_movements(conn(), s->id, 100), 100);
    // The refund is a movement of its own type, which brings the drawer sum from 40 back to 100.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE type='Annulation' AND detail='Annulation dépense : Taxi'"), 1);

    auto second = create_expense(conn(), owner, expense("Pain", 10));
    ASSERT_TRUE(second);
    // Closes the drawer by plain SQL. A cash refund goes to the session the expense came from, and
    // a closed session can't take one.
    exec("UPDATE cash_sessions SET status='closed'");
    EXPECT_EQ(cancel_expense(conn(), owner, second->id).error().text,
              "La caisse d'origine de cette dépense est clôturée : annulation en espèces impossible. Faites une "
              "correction de trésorerie.");
}

TEST_F(Expenses, Refusals) {
    struct Case {
        const char* name;
        MemberContext who;
        CreateExpenseInput in;
        std::string text;
    };
    CreateExpenseInput wave = expense("Achat", 5);
    wave.mode_label = "Wave";
    // The rows also fix the order of the checks. The seller gets the label and amount errors, so
    // input is checked before the role. The owner has no open drawer here, yet "Wave" is refused
    // for its missing account, so the mode is checked before a drawer is looked for.
    const Case cases[] = {
        {"blank label before permission", seller, expense("  ", 5), "Le libellé est requis."},
        {"zero", seller, expense("X", 0), "Le montant doit être supérieur à 0."},
        {"not finite", owner, expense("X", std::numeric_limits<double>::infinity()), "Montant invalide."},
        {"no right", cashier, expense("X", 5), "Permission « gerer_depenses » refusée pour le rôle « Caissier »"},
        {"mode needs account", owner, wave,
         "Le mode de paiement « Wave » exige un compte de trésorerie (sans compte, l'argent serait compté comme "
         "espèces)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = create_expense(conn(), c.who, c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(cancel_expense(conn(), owner, "EXP-none").error().kind, ErrorKind::NotFound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 0);
}

TEST_F(Expenses, CancelToADeletedOrDeactivatedAccount) {
    add_account(owner, "TRY-A", 100);
    add_account(owner, "TRY-B", 100);
    auto a = create_expense(conn(), owner, expense("A", 10, "TRY-A"));
    auto b = create_expense(conn(), owner, expense("B", 10, "TRY-B"));
    ASSERT_TRUE(a && b);
    // Deactivated and deleted accounts differ on cancellation. TRY-A is only inactive and gets its
    // 10 back, from 90 to 100. TRY-B is deleted, so the refund is refused and its balance stays at
    // 90.
    exec("UPDATE treasury_accounts SET active=0 WHERE id='TRY-A'; UPDATE treasury_accounts SET deleted=1 WHERE "
         "id='TRY-B'");
    ASSERT_TRUE(cancel_expense(conn(), owner, a->id));
    EXPECT_EQ(balance("TRY-A"), 100);
    EXPECT_EQ(cancel_expense(conn(), owner, b->id).error().text,
              "Correction impossible : le compte de trésorerie d'origine est introuvable ou supprimé.");
    EXPECT_EQ(balance("TRY-B"), 90);
}

}  // namespace
}  // namespace tarveno

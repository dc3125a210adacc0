// Treasury accounts: the guarded debit, the balance and account checks, the
// payment-mode rule, and the account operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cash/treasury.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

using Treasury = testing::CashTest;
// A fixed write time handed to the debit and credit calls, so that updated_at can be compared
// exactly.
constexpr const char* kNow = "2026-05-01T10:00:00+00:00";

TEST_F(Treasury, GuardedDebit) {
    add_account(owner, "TRY-A", 1000);
    add_account(owner, "TRY-I", 1000, "Inactif", false);
    add_account(euro, "TRY-E", 10.5);
    // Written straight to the table because the row needs deleted=1 together with a balance. With
    // 500 on it, a refused debit of 1 can only come from the flag, not from lack of money.
    exec("INSERT INTO treasury_accounts (id, commerce_id, title, balance, deleted) VALUES ('TRY-X','COM-1','X',"
         "500,1)");
    ASSERT_TRUE(debit_treasury_account(conn(), "COM-1", "TRY-A", 999.6, kNow));  // rounds 0.4 away
    // 999.6 is debited as 1000, which is exactly the balance, so the account ends at 0 and not at
    // 0.4.
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-A'"), 0);
    EXPECT_EQ(text("SELECT updated_at FROM treasury_accounts WHERE id='TRY-A'"), kNow);
    ASSERT_TRUE(debit_treasury_account(conn(), "COM-2", "TRY-E", 10.5, kNow));  // exactly the balance

    struct Case {
        const char* name;
        std::string commerce, account;
        double amount;
        std::string text;
    };
    // TRY-I holds 1000 and is asked for 1, so its refusal comes from being inactive. Asked for
    // through COM-2, the same account is reported as not found, so another commerce does not learn
    // that it is disabled. Amounts in the messages follow the currency: no decimals for COM-1, two
    // for COM-2.
    const Case cases[] = {
        {"short", "COM-1", "TRY-I", 1, "Ce compte de trésorerie est désactivé : choisissez un compte actif."},
        {"empty", "COM-1", "TRY-A", 1, "Solde insuffisant sur ce compte : 0 disponible, 1 demandé."},
        {"one cent over", "COM-2", "TRY-E", 0.01, "Solde insuffisant sur ce compte : 0.00 disponible, 0.01 demandé."},
        {"deleted", "COM-1", "TRY-X", 1, "Compte de trésorerie introuvable ou supprimé."},
        {"other commerce", "COM-2", "TRY-I", 1, "Compte de trésorerie introuvable ou supprimé."},
        {"unknown", "COM-1", "TRY-?", 1, "Compte de trésorerie introuvable ou supprimé."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = debit_treasury_account(conn(), c.commerce, c.account, c.amount, kNow);
        ASSERT_FALSE(r);
        // Even an unknown account is a Validation error here, unlike the edit, activation and
        // deletion calls, which answer NotFound.
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().text, c.text);
    }
    // A refused debit leaves the money in place, whether the account is inactive or deleted.
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-I'"), 1000);
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-X'"), 500);
}

TEST_F(Treasury, ConcurrentDebitsNeverOverdraw) {
    add_account(owner, "TRY-A", 1000);
    // Eight connections each try to take 300 from 1000: three pass, never more.
    std::vector<std::unique_ptr<db::Connection>> conns;
    // One connection per thread, all on the same database, so the debits compete in the database
    // and not on a shared handle.
    for (int i = 0; i < 8; ++i) conns.push_back(db_.open_another());
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    // The raw pointer is copied into each lambda because the loop variable changes with each turn.
    // The connections stay owned by the vector, which outlives the threads since they are joined
    // below.
    for (auto& c : conns)
        threads.emplace_back([&, raw = c.get()] {
            auto txn = db::Txn::begin(*raw);
            if (!txn) return;
            // A debit counts only once its commit succeeds, and the commit is attempted only after
            // a successful debit.
            if (debit_treasury_account(*raw, "COM-1", "TRY-A", 300, kNow) && txn->commit()) ++passed;
        });
    // Joining first makes the counter and the balance final before they are read.
    for (auto& t : threads) t.join();
    // 1000 - 3 * 300 leaves 100, too little for a fourth debit. A check made on a stale balance
    // would let more through or leave a different remainder.
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-A'"), 100);
}

TEST_F(Treasury, ReadOnlyChecks) {
    add_account(owner, "TRY-A", 100);
    add_account(owner, "TRY-I", 100, "Inactif", false);
    // The amount is rounded before the comparison: 100.4 counts as 100 and fits, while 101 is one
    // unit too many.
    EXPECT_TRUE(check_active_account_balance(conn(), "COM-1", "TRY-A", 100.4));
    EXPECT_EQ(check_active_account_balance(conn(), "COM-1", "TRY-A", 101).error().text,
              "Solde insuffisant sur ce compte : 100 disponible, 101 demandé.");
    // The inactive account passes the plain balance and origin checks only.
    EXPECT_TRUE(check_account_balance(conn(), "COM-1", "TRY-I", 50));
    // The origin check accepts a disabled account, so a correction can still go back to where the
    // money came from. The active check refuses the same account.
    EXPECT_TRUE(require_origin_treasury_account(conn(), "COM-1", "TRY-I"));
    EXPECT_EQ(require_active_treasury_account(conn(), "COM-1", "TRY-I").error().text,
              "Compte de trésorerie introuvable, inactif ou supprimé.");
    EXPECT_TRUE(require_active_treasury_account(conn(), "COM-1", "TRY-A"));
    // The commerce is part of the look-up: an active account is refused when asked for through
    // another commerce.
    EXPECT_FALSE(require_active_treasury_account(conn(), "COM-2", "TRY-A"));
    EXPECT_EQ(require_origin_treasury_account(conn(), "COM-2", "TRY-A").error().text,
              "Correction impossible : le compte de trésorerie d'origine est introuvable ou supprimé.");
    ASSERT_TRUE(credit_treasury_account(conn(), "COM-1", "TRY-A", 0.6, kNow));
    // 0.6 is credited as 1, so 100 becomes 101.
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='TRY-A'"), 101);
}

TEST_F(Treasury, PaymentModeRule) {
    struct Case {
        const char* mode;
        std::optional<std::string> account;
        bool ok;
    };
    // Blank, cash, customer credit and customer advance modes need no account. The mode is
    // compared without regard to surrounding spaces, and the accented upper-case form is accepted
    // too. For the other modes an account made only of spaces counts as none.
    const Case cases[] = {
        {"", std::nullopt, true},         {"Espèces", std::nullopt, true},      {"CRÉDIT CLIENT", std::nullopt, true},
        {"Avance client", std::nullopt, true}, {"  Caisse  ", std::nullopt, true}, {"Orange Money", std::nullopt, false},
        {"Orange Money", "TRY-A", true},  {"Orange Money", "   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = require_account_for_payment_mode(c.mode, c.account);
        EXPECT_EQ(r.has_value(), c.ok);
    }
    // The message quotes the mode as it was given. Its own spaces add to those inside the
    // quotation marks, hence the double spaces.
    EXPECT_EQ(require_account_for_payment_mode(" Wave ", std::nullopt).error().text,
              "Le mode de paiement «  Wave  » exige un compte de trésorerie (sans compte, l'argent serait "
              "compté comme espèces).");
}

TEST_F(Treasury, AccountCreation) {
    // The padded title and the fractional balance check two separate clean-ups: the title is
    // trimmed, and 12.6 is stored as 13.
    CreateAccountInput in{"  Banque  ", "Agence", "bank", 12.6, true, std::nullopt};
    auto r = create_treasury_account(conn(), owner, in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->title, "Banque");
    EXPECT_EQ(r->balance, 12.6);  // as received
    // The returned balance is the input, not the stored figure. Code that needs the real balance
    // must read the row.
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts WHERE id='" + r->id + "'"), 13);
    // The opening movement carries the rounded 13, like the account row, so the balance equals the
    // sum of its movements from the start.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements WHERE kind='opening' AND amount=13 AND "
                    "label='Solde d''ouverture' AND root_type='treasury_account' AND root_id='" +
                    r->id + "'"),
              1);
    in.balance = 0;
    ASSERT_TRUE(create_treasury_account(conn(), owner, in));
    // An opening balance of 0 creates the account without a movement, so the count stays at 1. The
    // change record is still written, which makes two below.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='treasury_account'"), 2);

    struct Case {
        const char* name;
        MemberContext who;
        CreateAccountInput in;
        std::string text;
    };
    // The cashier lacks the right, as the last row shows, yet gets the title error in the first
    // one, so the title is checked before the permission. -0.01 is refused although it would round
    // to 0: the sign is tested on the raw amount.
    const Case cases[] = {
        {"blank title first", cashier, {"   ", {}, "bank", 5, false, {}}, "Le nom du compte est requis."},
        {"negative", owner, {"B", {}, "bank", -0.01, false, {}}, "Le solde d'ouverture ne peut pas être négatif."},
        {"absurd", owner, {"B", {}, "bank", 1e20, false, {}}, "Montant invalide."},
        {"no right", cashier, {"B", {}, "bank", 5, false, {}},
         "Permission « transferts_tresorerie » refusée pour le rôle « Caissier »"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = create_treasury_account(conn(), c.who, c.in);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text, c.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts"), 2);
}

TEST_F(Treasury, FailedCaptureUndoesTheCreation) {
    // Makes the insert of the change record fail. ABORT undoes only the failing statement, so rows
    // written earlier by the same call disappear only if the call rolls back its own work. A TEMP
    // trigger belongs to this connection and goes away with it.
    exec("CREATE TEMP TRIGGER no_outbox BEFORE INSERT ON sync_operations WHEN NEW.entity_type='treasury_account' "
         "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
    // The opening balance is not 0, so an opening movement is part of the work to undo.
    auto r = create_treasury_account(conn(), owner, {"Banque", {}, "bank", 500, false, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

TEST_F(Treasury, EditAndActivation) {
    add_account(owner, "TRY-A", 100);
    // The padded title is stored trimmed, as at creation.
    ASSERT_TRUE(update_treasury_account(conn(), owner, {"TRY-A", " Caisse 2 ", std::nullopt, "cash", false, {}}));
    EXPECT_EQ(text("SELECT title || '|' || type || '|' || as_payment FROM treasury_accounts"), "Caisse 2|cash|0");
    EXPECT_EQ(update_treasury_account(conn(), owner, {"TRY-A", " ", {}, "cash", false, {}}).error().text,
              "Le nom du compte est requis.");
    EXPECT_EQ(update_treasury_account(conn(), owner, {"TRY-?", "X", {}, "cash", false, {}}).error().kind,
              ErrorKind::NotFound);
    // An account of another commerce gets the same answer as an unknown id.
    EXPECT_EQ(update_treasury_account(conn(), euro, {"TRY-A", "X", {}, "cash", false, {}}).error().kind,
              ErrorKind::NotFound);
    ASSERT_TRUE(set_treasury_account_active(conn(), owner, "TRY-A", false));
    EXPECT_EQ(count("SELECT active FROM treasury_accounts"), 0);
    EXPECT_EQ(set_treasury_account_active(conn(), owner, "TRY-?", true).error().kind, ErrorKind::NotFound);
    // One record for the successful edit and one for the deactivation. The refused calls add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='treasury_account'"), 2);
}

TEST_F(Treasury, Deletion) {
    // The two accounts sit on either side of half a cent: 0.004 rounds to 0.00 and counts as
    // empty, while 0.005 still counts as money and blocks the deletion.
    add_account(euro, "TRY-E1", 0.004);
    add_account(euro, "TRY-E2", 0.005);
    add_account(owner, "TRY-U", 0);
    add_account(owner, "TRY-M", 0);
    add_account(owner, "TRY-P", 0);
    // The two movements cancel out, so the account is empty and may be deleted, but its history
    // still refers to it.
    exec("INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind) VALUES ('TMV-1','COM-1',"
         "'TRY-M',5,'deposit'), ('TMV-2','COM-1','TRY-M',-5,'withdrawal')");
    // Gives the purchase below a supplier to point at.
    exec("INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1','COM-1','Fournisseur')");
    exec("INSERT INTO purchases (id, commerce_id, ref, supplier_id, treasury_account_id) VALUES "
         "('PUR-1','COM-1','ACH-1','SUP-1','TRY-P')");

    ASSERT_TRUE(delete_treasury_account(conn(), euro, "TRY-E1"));
    EXPECT_EQ(delete_treasury_account(conn(), euro, "TRY-E2").error().text,
              "Impossible de supprimer un compte qui contient encore un solde. Videz-le d'abord (transfert).");
    // Never used: removed, with a "delete" change record.
    ASSERT_TRUE(delete_treasury_account(conn(), owner, "TRY-U"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts WHERE id='TRY-U'"), 0);
    // The row is gone, so the change record is the remaining trace of the deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_id='TRY-U' AND operation='delete'"), 1);
    // Named by movements or a purchase: kept, flagged deleted.
    for (const char* id : {"TRY-M", "TRY-P"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(delete_treasury_account(conn(), owner, id));
        // Packs both flags into one number: 10 means deleted=1 and active=0.
        EXPECT_EQ(count(std::string("SELECT deleted*10+active FROM treasury_accounts WHERE id='") + id + "'"), 10);
        // Once flagged, the account is treated as absent, so a second deletion does not succeed
        // again.
        EXPECT_EQ(delete_treasury_account(conn(), owner, id).error().kind, ErrorKind::NotFound);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);  // no dangling reference
}

}  // namespace
}  // namespace tarveno

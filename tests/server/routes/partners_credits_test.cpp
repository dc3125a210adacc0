// Customer credit payments and advance refunds: where the money goes, how the
// credit and its sale follow, refusals, idempotency keys and concurrent
// payments of one credit.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

// Every test starts with customer CL-1, a credit CR-1 of 100 with its sale S-CR-1, and account
// TRY-1 holding 1000. The literal figures in the tests follow from these: a payment of 30 leaves
// 70 on the credit and 1030 on the account. Changing an amount here changes the expected strings
// almost everywhere below.
class CreditRoutes : public PartnersRoutes {
  protected:
    // The base step comes first because it starts the server and creates the commerces these rows
    // belong to.
    void SetUp() override {
        PartnersRoutes::SetUp();
        add_client("CL-1", "Awa");
        add_credit("CR-1", "CL-1", 100);
        add_account("TRY-1", 1000);
    }
    // Pays CR-1 and hands back the raw body. The status is checked with EXPECT, so a wrong status
    // is reported and the test goes on; a caller that then parses a plain-text refusal as JSON
    // gets an exception from Json::parse.
    std::string pay(const std::string& body, int expected_status, const HeaderList& who) {
        auto r = post("/api/credits/CR-1/paiements", body, who);
        EXPECT_EQ(r.status, expected_status) << r.body;
        return r.body;
    }
    // Joins three columns into one string so that a single comparison covers them all. The numbers
    // come back as reals, hence "30.0" and not "30", and one NULL column would turn the whole
    // result into NULL.
    std::string credit_state() {
        return text("SELECT paid || '|' || remaining || '|' || status FROM customer_credits WHERE id='CR-1'");
    }
    // add_credit builds the sale id as "S-" plus the credit id, which is how this query finds the
    // sale behind CR-1.
    std::string sale_state() {
        return text("SELECT received || '|' || remaining || '|' || state FROM sales WHERE id='S-CR-1'");
    }
};

// Follows one payment through each table it touches, then pays the rest. The single-row queries
// come before the second payment, while the movement, payment and audit tables still hold one row
// each.
TEST_F(CreditRoutes, PaymentIntoAnAccountMovesCreditSaleAndBalance) {
    std::string body = pay(R"({"amount":30,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 200, owner);
    Json out = Json::parse(body);
    // The id is only known from the answer, so it is read first and then used to rebuild the exact
    // body and to find the rows that must point to it.
    const std::string payment = out["payment_id"];
    // The raw text is compared, not the parsed JSON, which also fixes the order of the keys and
    // the form 70.0.
    EXPECT_EQ(body, R"({"credit_id":"CR-1","payment_id":")" + payment + R"(","remaining":70.0,"status":"Partiel"})");
    EXPECT_EQ(payment.substr(0, 4), "CRP-");
    EXPECT_EQ(credit_state(), "30.0|70.0|Partiel");
    EXPECT_EQ(sale_state(), "30.0|70.0|Partiel");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1030.0);
    // add_account writes the balance directly and adds no movement, so the row read here comes
    // from the payment. Its root_id must be the payment id, which ties the movement to what caused
    // it.
    EXPECT_EQ(text("SELECT amount || '|' || kind || '|' || label || '|' || root_type || '|' || root_id "
                   "FROM treasury_movements"),
              "30.0|credit_payment|Encaissement crédit VTE-5AK-0001|credit_payment|" + payment);
    // COALESCE is needed because a NULL key would make the whole joined string NULL. The payment
    // carries the reference of the sale, not the id of the credit.
    EXPECT_EQ(text("SELECT ref || '|' || treasury_account_id || '|' || paid_by || '|' || "
                   "COALESCE(idempotency_key,'<null>') FROM customer_credit_payments"),
              "VTE-5AK-0001|TRY-1|USR-O|<null>");
    // Money that goes into a treasury account must not be counted a second time as cash.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);
    // The payment and its movement, nothing for the credit, sale or account rows.
    EXPECT_EQ(text("SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM sync_operations WHERE "
                   "entity_type NOT IN ('audit') ORDER BY rowid)"),
              "credit_payment,treasury_movement");
    // The sentence shows the amount as 30 while the amount column holds the real 30.0, and
    // entity_ref is the credit, not the payment.
    EXPECT_EQ(text("SELECT action || '|' || detail || '|' || entity_ref || '|' || amount FROM audit_log"),
              "credit_payment|Encaissement crédit client de 30|CR-1|30.0");

    // The rest settles credit and sale.
    pay(R"({"amount":70,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 200, owner);
    // 30 + 70 = 100 paid and 0 left, so the status moves from "Partiel" to "Soldé" on the credit
    // and on the sale alike.
    EXPECT_EQ(credit_state(), "100.0|0.0|Soldé");
    EXPECT_EQ(sale_state(), "100.0|0.0|Soldé");
    // Nothing is left: one smallest unit more is refused, showing 0.
    EXPECT_EQ(pay(R"({"amount":1,"mode_label":"Espèces","treasury_account_id":"TRY-1"})", 400, owner),
              "Le paiement dépasse le solde restant (0).");
}

// Without a treasury account the payment needs an open cash session that belongs to the caller.
// The test first shows the refusal with only the owner's session open, then opens one for the
// cashier and pays again.
TEST_F(CreditRoutes, PaymentWithoutAccountGoesIntoTheCallersOwnSession) {
    auto cashier = member("USR-C", "Caissier");
    open_session("CSH-OTHER", "USR-O", 0);
    // Another member's open session never receives the money.
    EXPECT_EQ(pay(R"({"amount":25,"mode_label":"Espèces"})", 400, cashier),
              "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.");
    open_session("CSH-1", "USR-C", 5000);
    // An empty account id counts as no account, so the payment goes to the session. A single space
    // is different: RefusalsWriteNothing shows it being looked up as an account and refused.
    Json out = Json::parse(pay(R"({"amount":12.5,"mode_label":"Espèces","treasury_account_id":""})", 200, cashier));
    // GNF has no decimals: 12.5 is paid as 13.
    EXPECT_EQ(out["remaining"], 87.0);
    // The mode sent as "Espèces" is written as "Comptant" on the cash movement, and the amount is
    // the rounded 13.0. The refused attempt left no row, so this is the only one.
    EXPECT_EQ(text("SELECT cash_session_id || '|' || ref || '|' || type || '|' || detail || '|' || mode_label || '|' "
                   "|| amount || '|' || seller_id || '|' || root_type || '|' || root_id FROM cash_movements"),
              "CSH-1|VTE-5AK-0001|Encaissement|Encaissement crédit VTE-5AK-0001|Comptant|13.0|USR-C|credit_payment|" +
                  out["payment_id"].get<std::string>());
    // The empty string from the request is stored as NULL, not as an empty id.
    EXPECT_EQ(text("SELECT COALESCE(treasury_account_id,'<null>') FROM customer_credit_payments"), "<null>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);
    // The audit sentence keeps the amount as it was sent, 12.5, although 13 was paid.
    EXPECT_EQ(text("SELECT detail FROM audit_log"), "Encaissement crédit client de 12.5");
    // The cashier may pay a credit without seeing the credit lists.
    exec("INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES "
         "('MP-1','MBR-USR-C','voir_ventes',0)");
    cashier = session_again("USR-C", "Caissier");  // an override ends the sessions opened before it
    // 87 - 1 = 86: the payment passes although voir_ventes has just been withdrawn.
    EXPECT_EQ(Json::parse(pay(R"({"amount":1,"mode_label":"Espèces"})", 200, cashier))["remaining"], 86.0);
    // Reading is governed separately from paying: the list of credits and the payments of one
    // credit both answer 403 to the same cashier.
    EXPECT_EQ(get("/api/credits", cashier).status, 403);
    EXPECT_EQ(get("/api/credits/CR-1/paiements", cashier).status, 403);
    // Both payments of this test went to a cash session, so whichever is listed first has no
    // account type and shows null.
    EXPECT_EQ(Json::parse(get("/api/credits/CR-1/paiements", owner).body)["paiements"][0]["type_compte"], nullptr);
}

// Runs each refused request against the same data and checks the tables once at the end, so a
// write by any single case shows up there.
TEST_F(CreditRoutes, RefusalsWriteNothing) {
    // These rows exist for single cases: CR-X is a credit of commerce C2, TRY-OFF an inactive
    // account. The stock keeper is a caller without creer_vente.
    add_client("CL-X", "Autre", "C2");
    add_credit("CR-X", "CL-X", 100, "VTE-5AK-0009", "C2");
    add_account("TRY-OFF", 500, "C1", false);
    auto keeper = member("USR-K", "Gestionnaire de stock");
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        HeaderList who;
        int status;
        std::string answer;  // empty: the 500 with a support reference
    };
    // Several cases fix the order or the rounding of the checks. The keeper's amount of 0 gives
    // 400 and not 403, so the amount is checked before the permission. In GNF 0.3 becomes 0 and is
    // refused as such, while 100.6 becomes 101 and exceeds the 100 left. Blanks as an account id
    // count as none for "Orange Money", which demands an account, yet for "Espèces" they are
    // looked up and not found. A credit of another commerce answers just like an unknown one.
    const Case cases[] = {
        {"zero before the permission", "/api/credits/CR-1/paiements", R"({"amount":0,"mode_label":"Espèces"})",
         keeper, 400, "Le montant doit être supérieur à 0."},
        {"negative", "/api/credits/CR-1/paiements", R"({"amount":-5,"mode_label":"Espèces"})", owner, 400,
         "Le montant doit être supérieur à 0."},
        {"rounds to zero in GNF", "/api/credits/CR-1/paiements",
         R"({"amount":0.3,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner, 400,
         "Le montant doit être supérieur à 0."},
        {"absurd", "/api/credits/CR-1/paiements", R"({"amount":1e300,"mode_label":"Espèces"})", owner, 400,
         "Montant invalide."},
        {"no permission", "/api/credits/CR-1/paiements", R"({"amount":5,"mode_label":"Espèces"})", keeper, 403,
         "Permission « creer_vente » refusée pour le rôle « Gestionnaire de stock »"},
        {"mode needs an account", "/api/credits/CR-1/paiements",
         R"({"amount":5,"mode_label":"Orange Money","treasury_account_id":"  "})", owner, 400,
         "Le mode de paiement « Orange Money » exige un compte de trésorerie (sans compte, l'argent serait compté "
         "comme espèces)."},
        {"over the remaining", "/api/credits/CR-1/paiements",
         R"({"amount":100.6,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner, 400,
         "Le paiement dépasse le solde restant (100)."},
        {"inactive account", "/api/credits/CR-1/paiements",
         R"({"amount":5,"mode_label":"Virement","treasury_account_id":"TRY-OFF"})", owner, 400,
         "Compte de trésorerie introuvable, inactif ou supprimé."},
        {"blank account id", "/api/credits/CR-1/paiements",
         R"({"amount":5,"mode_label":"Espèces","treasury_account_id":" "})", owner, 400,
         "Compte de trésorerie introuvable, inactif ou supprimé."},
        {"credit of another commerce", "/api/credits/CR-X/paiements",
         R"({"amount":5,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner, 500, ""},
        {"unknown credit", "/api/credits/CR-404/paiements",
         R"({"amount":5,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner, 500, ""},
        {"amount missing", "/api/credits/CR-1/paiements", R"({"mode_label":"Espèces"})", owner, 422, ""},
    };
    for (const Case& c : cases) {
        // Puts the name of the case into each failure message, since all cases share the same
        // lines.
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, c.who);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The 500 carries a reference, so only its fixed wording is searched for. For the 422 the
        // status alone is checked.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        } else if (c.status == 500) {
            EXPECT_NE(r.body.find("Référence à communiquer au support"), std::string::npos);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credit_payments"), 0);
    // Still the values add_credit inserted, including the first status "Crédit".
    EXPECT_EQ(credit_state(), "0.0|100.0|Crédit");
    EXPECT_EQ(text("SELECT remaining FROM customer_credits WHERE id='CR-X'"), "100.0");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1000.0);
    // The fixture's direct inserts are not captured for sync, so a count above 0 could only come
    // from one of the requests.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

// Shows the rounding in a currency with two decimals, where the limit is a cent and not a whole
// unit.
TEST_F(CreditRoutes, TwoDecimalsAndTheTolerance) {
    set_currency("EUR");
    // The credit and its sale are raised to 120.5 together so that they still agree when the
    // payment updates both.
    exec("UPDATE customer_credits SET remaining=120.5, initial=120.5 WHERE id='CR-1'");
    exec("UPDATE sales SET remaining=120.5, total=120.5 WHERE id='S-CR-1'");
    // One cent above the 120.50 left is already too much. The message prints two decimals here,
    // where GNF shows a plain 100.
    EXPECT_EQ(pay(R"({"amount":120.51,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 400, owner),
              "Le paiement dépasse le solde restant (120.50).");
    // 120.504 is more than what is left, but it rounds to 120.50 and settles the credit exactly.
    Json out = Json::parse(pay(R"({"amount":120.504,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 200,
                               owner));
    EXPECT_EQ(out["status"], "Soldé");
    // The rounded amount is what gets stored, and the account gains the same: 1000 + 120.5 =
    // 1120.5.
    EXPECT_EQ(number("SELECT amount FROM customer_credit_payments"), 120.5);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1120.5);
}

// A key ties a request to its first payment. The same key with the same amount and account returns
// the first answer, and with another amount it is refused.
TEST_F(CreditRoutes, IdempotencyKeys) {
    const std::string first = R"({"amount":30,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":"K1"})";
    Json a = Json::parse(pay(first, 200, owner));
    // Same request, another mode label: a replay of the first payment.
    Json b = Json::parse(
        pay(R"({"amount":30,"mode_label":"Chèque","treasury_account_id":"TRY-1","idempotency_key":"K1"})", 200, owner));
    // Equal answers mean the same payment_id and the same remaining of 70, so the second call was
    // not paid as a new one.
    EXPECT_EQ(a, b);
    EXPECT_EQ(pay(R"({"amount":31,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":"K1"})",
                  400, owner),
              "Clé d'idempotence déjà utilisée pour une autre opération.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credit_payments"), 1);
    // The line is written with the payment: a replay writes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action='credit_payment'"), 1);
    // 1000 + 30, counted once although the key was sent three times.
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1030.0);

    // An empty or blank key is no key: two payments, both stored without a key.
    for (const char* key : {"", "  "}) {
        SCOPED_TRACE(std::string("key '") + key + "'");
        pay(std::string(R"({"amount":10,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":")") +
                key + "\"}",
            200, owner);
    }
    // Both payments of 10 are stored with NULL. Had the blank keys been kept as text, the second
    // payment with the same key would have been taken for a replay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credit_payments WHERE idempotency_key IS NULL"), 2);
    // The one row belongs to K1; blank keys leave no entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 1);
    // 30 + 10 + 10 = 50 paid, so the replay and the refused 31 added nothing.
    EXPECT_EQ(credit_state(), "50.0|50.0|Partiel");
}

// Many rounds of two payments of 60 on a credit of 100, each pair sent at
// once on two connections: one is paid, the other refused, never both.
TEST_F(CreditRoutes, ConcurrentPaymentsNeverOverpayOneCredit) {
    // A race may not show in a single try, so it is repeated, each round on a fresh credit whose
    // id and sale reference contain the round number.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string credit = "CR-R" + std::to_string(round);
        add_credit(credit, "CL-1", 100, "VTE-5AK-1" + std::to_string(round));
        // Both threads may add to these counters at the same time, hence the atomics.
        std::atomic<int> ok{0}, refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // Capturing by reference is sound because both threads are joined before the locals of
            // this round go out of scope.
            threads.emplace_back([&] {
                auto r = post("/api/credits/" + credit + "/paiements",
                              R"({"amount":60,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner);
                // Any other answer, such as a 500 or a refusal that names 100 as the rest, is
                // counted nowhere and makes one of the checks below fail. The "(40)" shows that
                // the refused request already saw the payment of the other.
                if (r.status == 200) ++ok;
                if (r.status == 400 && r.body == "Le paiement dépasse le solde restant (40).") ++refused;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(text("SELECT paid || '|' || remaining FROM customer_credits WHERE id='" + credit + "'"),
                  "60.0|40.0");
    }
    // One payment of 60 in each of 8 rounds gives 1000 + 480 = 1480. The account is shared by all
    // rounds, so a lost update or a double payment in any of them shows here.
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1000.0 + 8 * 60);
}

// One key sent by eight connections at once writes one payment, and every
// answer names it.
TEST_F(CreditRoutes, ConcurrentRepeatsOfOneKeyWriteOnce) {
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed and nothing is reallocated meanwhile.
    std::vector<std::string> answers(8);
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference.
        threads.emplace_back([&, i] {
            auto r = post("/api/credits/CR-1/paiements",
                          R"({"amount":40,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":"same"})",
                          owner);
            statuses[i] = r.status;
            answers[i] = r.body;
        });
    }
    // The results may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(statuses[i], 200) << answers[i];
        // Comparing whole bodies also compares the payment_id, so the answers must all name the
        // same payment.
        EXPECT_EQ(answers[i], answers[0]);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credit_payments"), 1);
    // 40 was taken once from 100; a second write would have left 20.
    EXPECT_EQ(credit_state(), "40.0|60.0|Partiel");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 1040.0);
}

// The accountant tries several refused refunds and then pays out the whole advance. The checks
// after the loop cover both sides of that refund, the account and the customer's advance.
TEST_F(CreditRoutes, AdvanceRefund) {
    auto comptable = member("USR-A", "Comptable");
    // This single deposit of 10000 is the whole advance, so 10001 is one unit too much.
    exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) VALUES"
         " ('ADV-0','C1','CL-1',10000,'depot','2026-01-01T00:00:00+00:00')");
    // TRY-2 holds 20000, enough for any amount tried, so the refusal of 10001 comes from the
    // advance. TRY-1 with its 1000 serves the opposite case, where the advance would suffice but
    // the account does not.
    add_account("TRY-2", 20000);
    add_client("CL-X", "Autre", "C2");
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // The order matters: the successful refund comes last because it empties the advance. It also
    // proves that the refusals before it took nothing, since 10000 would otherwise no longer be
    // available.
    const Case cases[] = {
        {"zero", "/api/clients/CL-1/avance/rembourser", R"({"amount":0,"treasury_account_id":"TRY-2"})", 400,
         "Le montant du remboursement doit être supérieur à 0."},
        {"above the balance", "/api/clients/CL-1/avance/rembourser", R"({"amount":10001,"treasury_account_id":"TRY-2"})",
         400, "Solde d'avance insuffisant : 10000 disponible."},
        {"customer of another commerce", "/api/clients/CL-X/avance/rembourser",
         R"({"amount":10,"treasury_account_id":"TRY-2"})", 400, "Client introuvable pour ce commerce."},
        {"account too short", "/api/clients/CL-1/avance/rembourser", R"({"amount":5000,"treasury_account_id":"TRY-1"})",
         400, "Solde insuffisant sur ce compte : 1000 disponible, 5000 demandé."},
        {"empty account", "/api/clients/CL-1/avance/rembourser", R"({"amount":50,"treasury_account_id":""})", 400,
         "Compte de trésorerie introuvable ou supprimé."},
        {"whole balance", "/api/clients/CL-1/avance/rembourser", R"({"amount":10000,"treasury_account_id":"TRY-2"})",
         200, R"({"avance":0.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, comptable);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-2'"), 10000.0);
    // The refund is negative in both tables: money leaves the account, and the customer's advance
    // shrinks by the same amount.
    EXPECT_EQ(text("SELECT amount || '|' || kind || '|' || label || '|' || root_type FROM treasury_movements"),
              "-10000.0|advance_refund|Remboursement avance client|customer_advance");
    // ADV-0 is the fixture's deposit and is left out, which leaves the row written by the refund.
    // Its ref_id names the account that paid.
    EXPECT_EQ(text("SELECT amount || '|' || kind || '|' || ref_id || '|' || substr(id,1,4) FROM customer_advances "
                   "WHERE id != 'ADV-0'"),
              "-10000.0|remboursement|TRY-2|ADV-");
    // The movement points back to the advance row of the refund, as a credit payment's movement
    // points to its payment.
    EXPECT_EQ(text("SELECT root_id FROM treasury_movements"), text("SELECT id FROM customer_advances WHERE id != 'ADV-0'"));
    // One operation for each of the two new rows. ADV-0 was inserted directly and is not among
    // them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type IN ('treasury_movement','customer_advance')"),
              2);
    // The advance is 0 by now, so a permitted caller would get a 400 for this 1. The 403 shows
    // that the permission is checked before the balance.
    EXPECT_EQ(post("/api/clients/CL-1/avance/rembourser", R"({"amount":1,"treasury_account_id":"TRY-2"})",
                   member("USR-V", "Vendeur"))
                  .status,
              403);
}

}  // namespace
}  // namespace tarveno::testing

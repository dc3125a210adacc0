// The cash register, treasury and expense routes through signed-in members of
// a local commerce, and their races over real concurrent connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;

// Drives the cash register, treasury, expense and payment mode endpoints over HTTP and checks each
// answer against the rows it leaves in the database. SetUp seeds one commerce with an owner, a
// cashier and a seller, starts the server on the same database file and keeps the signed-in
// headers of the three. Tests act through those headers, then read balances, row counts and the
// newest audit entry directly with SQL. The sequential tests are long roads in which each step
// relies on the balance or id left by the step before. The concurrent ones send identical requests
// at once and derive the number of successes from the starting money.
class CashRoutes : public testing::RouteTest {
  protected:
    // Order matters: the rows are written through conn first, the server then opens the same path,
    // and sign_in needs both the account rows and a running server. The password given to
    // add_account must be the one repeated in sign_in.
    void SetUp() override {
        create_database();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        // GNF is a currency used without decimals; ExpenseRoad posts 2.5 and expects 3.0 back.
        ASSERT_TRUE(conn->exec("UPDATE commerces SET currency='GNF' WHERE id='COM-1'"));
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_account(*conn, "USR-C", "Binta", "87654321");
        testing::add_membership(*conn, "MBR-C", "USR-C", "COM-1", "Caissier");
        testing::add_account(*conn, "USR-V", "Victor", "123456");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
        testing::TestServerOptions options;
        options.db_path = path;
        start_server(std::move(options));
        owner = sign_in("USR-O", "12345678");
        cashier = sign_in("USR-C", "87654321");
        seller = sign_in("USR-V", "123456");
    }

    // Returns the newest audit row as action|detail|entity_ref|amount. In SQLite, joining with a
    // NULL gives NULL for the whole text, so COALESCE turns a missing reference or amount into
    // "-". Amounts come out as reals, which is why the expected texts end in ".0".
    std::string last_audit() {
        return text("SELECT action || '|' || detail || '|' || COALESCE(entity_ref,'-') || '|' || "
                    "COALESCE(amount,'-') FROM audit_log ORDER BY rowid DESC LIMIT 1");
    }
    // Creates a bank account usable as a payment mode and returns its id. The title is pasted into
    // the JSON unescaped, so it must hold no quotes or backslashes. The status check is an EXPECT
    // because gtest's ASSERT macros need a function returning void; after a refusal the parse
    // below may still throw.
    std::string account(const std::string& title, double balance, const testing::HeaderList& who) {
        auto r = post("/api/tresorerie/comptes",
                      R"({"title":")" + title + R"(","account_type":"bank","balance":)" + std::to_string(balance) +
                          R"(,"as_payment":true})",
                      who);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body)["id"];
    }

    testing::HeaderList owner, cashier, seller;
};

TEST_F(CashRoutes, CashRegisterRoad) {
    // With no open session the answer is 200 with a JSON null, not a 404.
    auto r = get("/api/caisse/ouverte", cashier);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    // A missing field is a 422 from decoding the body, while a value that breaks a business rule,
    // like the negative fund below, is a 400 with a message.
    EXPECT_EQ(post("/api/caisse/ouvrir", "{}", cashier).status, 422);
    r = post("/api/caisse/ouvrir", R"({"initial_fund":-1})", cashier);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Le fond de caisse ne peut pas être négatif.");
    // Neither refusal may leave an audit row, and signing in writes none either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

    r = post("/api/caisse/ouvrir", R"({"initial_fund":50000})", cashier);
    ASSERT_EQ(r.status, 200) << r.body;
    Json session = Json::parse(r.body);
    const std::string id = session["id"];
    // Checked on the raw text, since parsing into Json would lose the order of the keys: id comes
    // first.
    EXPECT_EQ(r.body.substr(0, 7), "{\"id\":\"");
    EXPECT_EQ(session["cash_expected"], 50000.0);
    EXPECT_TRUE(session["closed_at"].is_null());
    EXPECT_EQ(last_audit(), "cash_open|Ouverture de caisse|" + id + "|50000.0");

    // The amount is posted as a positive number; the movement type gives the sign, so a Sortie of
    // 2000 is stored and audited as -2000.
    r = post("/api/caisse/mouvement", R"({"movement_type":"Sortie","amount":2000,"detail":"Monnaie"})", cashier);
    ASSERT_EQ(r.status, 200) << r.body;
    Json movement = Json::parse(r.body);
    EXPECT_EQ(movement["amount"], -2000.0);
    EXPECT_EQ(movement["mode_label"], "Espèces");
    EXPECT_TRUE(movement["sale_ref"].is_null());
    EXPECT_EQ(last_audit(), "cash_movement|Caisse — Sortie|" + std::string(movement["id"]) + "|-2000.0");
    // 50000 - 2000 leaves 48000 in the drawer, so 48001 is the smallest whole amount that must be
    // refused.
    r = post("/api/caisse/mouvement", R"({"movement_type":"Sortie","amount":48001})", cashier);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Sortie impossible : caisse disponible 48000, sortie demandée 48001.");

    // The overview shows the open session with its live expected cash.
    r = get("/api/caisse", seller);  // creer_vente is enough
    ASSERT_EQ(r.status, 200) << r.body;
    Json overview = Json::parse(r.body);
    ASSERT_EQ(overview["sessions"].size(), 1u);
    EXPECT_EQ(overview["sessions"][0]["attendu"], 48000.0);
    EXPECT_TRUE(overview["sessions"][0]["compte"].is_null());
    EXPECT_EQ(overview["comptes"], Json::array());

    r = get("/api/caisse/" + id + "/mouvements", cashier);
    ASSERT_EQ(r.status, 200) << r.body;
    Json activity = Json::parse(r.body);
    EXPECT_EQ(activity["mouvements"], Json::array());
    // The drawer lists two entries, newest first: the -2000 exit stands before the opening fund,
    // which is itself recorded as a movement.
    ASSERT_EQ(activity["tiroir"].size(), 2u);
    EXPECT_EQ(activity["tiroir"][0]["montant"], -2000.0);
    EXPECT_EQ(get("/api/caisse/" + id + "/mouvements", seller).status, 403);

    // The gap is counted minus expected: 47500 - 48000 = -500. Closing also creates the handover
    // read further down.
    r = post("/api/caisse/" + id + "/fermer", R"({"counted_cash":47500,"breakdown":"billets"})", cashier);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["gap"], -500.0);
    EXPECT_EQ(last_audit(), "cash_close|Clôture de caisse — compté 47500|" + id + "|47500.0");
    // A session closes once. A second close is a business refusal with its own message, whereas an
    // unknown id ends in a 500.
    r = post("/api/caisse/" + id + "/fermer", R"({"counted_cash":1})", cashier);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Cette caisse est déjà clôturée.");
    EXPECT_EQ(post("/api/caisse/CSH-none/fermer", R"({"counted_cash":1})", cashier).status, 500);

    // The closed drawer now waits as one handover carrying the counted 47500, not the expected
    // 48000.
    r = get("/api/tresorerie/remises", owner);
    ASSERT_EQ(r.status, 200);
    Json handovers = Json::parse(r.body)["remises"];
    ASSERT_EQ(handovers.size(), 1u);
    EXPECT_EQ(handovers[0]["compte"], 47500.0);
    EXPECT_EQ(get("/api/tresorerie/remises", seller).status, 403);
    const std::string handover = handovers[0]["id"];

    const std::string box = account("Coffre", 0, owner);
    const std::string body = R"({"cash_account_id":")" + box + R"(","received":47000})";
    // The same body is sent first by the cashier and then by the owner, so the role alone explains
    // the 403.
    r = post("/api/tresorerie/remises/" + handover + "/valider", body, cashier);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Permission « transferts_tresorerie » refusée pour le rôle « Caissier »");
    r = post("/api/tresorerie/remises/" + handover + "/valider", body, owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // The validation gap compares the deposit with the count: 47000 - 47500 = -500. It is separate
    // from the closing gap, which only happens to have the same value here.
    EXPECT_EQ(r.body, R"({"depose":47000.0,"ecart_validation":-500.0,"ok":true})");
    EXPECT_EQ(last_audit(), "handover_validate|Validation de remise (déposé 47000)|" + handover + "|47000.0");
    // Validating again must fail, otherwise the deposit would be credited twice; the balance below
    // stays at 47000 rather than reaching 94000.
    EXPECT_EQ(post("/api/tresorerie/remises/" + handover + "/valider", body, owner).status, 500);
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts"), 47000);
    EXPECT_EQ(Json::parse(get("/api/tresorerie/remises", owner).body)["remises"], Json::array());
}

TEST_F(CashRoutes, TreasuryRoad) {
    const std::string a = account("Caisse", 10000, owner);
    const std::string b = account("Banque", 0, owner);
    // The id in the path decides which account is edited and the one in the body is ignored. An
    // edit also replaces rather than merges: as_payment is left out here and drops to 0, although
    // the account was created with it set.
    auto r = post("/api/tresorerie/comptes/" + a, R"({"id":"other","title":"Caisse principale","account_type":"cash"})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(text("SELECT title || '|' || as_payment FROM treasury_accounts WHERE id='" + a + "'"),
              "Caisse principale|0");
    EXPECT_EQ(post("/api/tresorerie/comptes/TRY-none", R"({"title":"X","account_type":"cash"})", owner).status, 500);
    // Creating and editing accounts leaves no audit row, so the entries checked from here on come
    // from movements, transfers and the deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

    r = post("/api/tresorerie/mouvement",
             R"({"account_id":")" + a + R"(","amount":2500,"kind":"withdrawal","motif":"  Frais bancaires  "})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // The reason is trimmed before it enters the audit text. The entry has no entity reference and
    // its amount stays positive even though money leaves the account.
    EXPECT_EQ(last_audit(), "treasury_manual|Retrait — Frais bancaires|-|2500.0");
    r = post("/api/tresorerie/mouvement",
             R"({"account_id":")" + a + R"(","amount":500,"kind":"adjust_out","motif":"Écart"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_audit(), "treasury_manual|Ajustement − — Écart|-|500.0");

    // Account a now holds 10000 - 2500 - 500 = 7000; the transfer leaves it 2000 and gives b 5000.
    // The deletions below depend on these balances.
    r = post("/api/tresorerie/virements", R"({"from_account_id":")" + a + R"(","to_account_id":")" + b +
                                              R"(","amount":5000})",
             owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json transfer = Json::parse(r.body);
    EXPECT_EQ(r.body, R"({"id":")" + std::string(transfer["id"]) + R"(","amount":5000.0})");
    EXPECT_EQ(last_audit(), "treasury_transfer|Virement de 5000|" + std::string(transfer["id"]) + "|5000.0");
    // Sent by the seller on purpose: the answer is the 400 about identical accounts, not a 403, so
    // this rule speaks first.
    r = post("/api/tresorerie/virements", R"({"from_account_id":")" + a + R"(","to_account_id":")" + a +
                                              R"(","amount":5})",
             seller);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Les deux comptes doivent être différents.");

    r = get("/api/tresorerie/mouvements", owner);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["mouvements"].size(), 5u);

    // Account a still holds 2000, which blocks its deletion. Deactivating it has no such condition
    // and succeeds just after.
    r = post("/api/tresorerie/comptes/" + a + "/supprimer", "", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Impossible de supprimer un compte qui contient encore un solde. Videz-le d'abord (transfert).");
    r = post("/api/tresorerie/comptes/" + a + "/actif", R"({"active":false})", owner);
    EXPECT_EQ(r.status, 200);
    // Withdraws exactly what the transfer brought, so b reaches zero and may be deleted.
    r = post("/api/tresorerie/mouvement",
             R"({"account_id":")" + b + R"(","amount":5000,"kind":"withdrawal","motif":"Vidage"})", owner);
    ASSERT_EQ(r.status, 200);
    r = post("/api/tresorerie/comptes/" + b + "/supprimer", "", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_audit(), "account_delete|Compte de trésorerie supprimé|" + b + "|-");
    // Deletion only sets a flag; the row stays in the table. A second deletion of the same account
    // is a 500.
    EXPECT_EQ(count("SELECT deleted FROM treasury_accounts WHERE id='" + b + "'"), 1);
    EXPECT_EQ(post("/api/tresorerie/comptes/" + b + "/supprimer", "", owner).status, 500);
}

TEST_F(CashRoutes, ExpenseRoad) {
    const std::string a = account("Banque", 100, owner);
    auto r = post("/api/depenses", R"({"label":"  Loyer  ","amount":2.5,"treasury_account_id":")" + a + R"("})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json expense = Json::parse(r.body);
    EXPECT_EQ(expense["label"], "Loyer");
    EXPECT_EQ(expense["amount"], 3.0);
    // The audit entry keeps the label and amount as they were sent, spaces and 2.5 included, while
    // the expense itself holds the trimmed label and 3.0.
    EXPECT_EQ(last_audit(), "expense|Dépense «   Loyer   »|" + std::string(expense["id"]) + "|2.5");
    EXPECT_EQ(post("/api/depenses", R"({"label":"X","amount":5})", seller).status, 403);

    r = post("/api/depenses/" + std::string(expense["id"]) + "/supprimer", "", owner);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // Removing an expense cancels it, so a repeat finds the row and gets a 400 with a message. The
    // list below still shows it, marked "Annulée".
    r = post("/api/depenses/" + std::string(expense["id"]) + "/supprimer", "", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Cette dépense est déjà annulée.");

    r = get("/api/depenses", owner);
    ASSERT_EQ(r.status, 200);
    Json list = Json::parse(r.body)["depenses"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["statut"], "Annulée");
    EXPECT_EQ(list[0]["compte"], "Banque");
    EXPECT_EQ(list[0]["recurrente"], false);
    EXPECT_EQ(get("/api/depenses", cashier).status, 403);
}

TEST_F(CashRoutes, PaymentModesInOrder) {
    account("Orange Money", 0, owner);
    // Switched off below, and created between the two others so that its absence must not disturb
    // their order.
    const std::string off = account("Ancien", 0, owner);
    account("Banque", 0, owner);
    ASSERT_EQ(post("/api/tresorerie/comptes/" + off + "/actif", R"({"active":false})", owner).status, 200);
    auto r = get("/api/modes-paiement", seller);
    ASSERT_EQ(r.status, 200) << r.body;
    Json modes = Json::parse(r.body)["modes"];
    std::vector<std::string> values;
    for (const auto& m : modes) values.push_back(m["value"]);
    // Cash comes first and customer credit last, with the active accounts between them in order of
    // creation; sorting by name would put Banque before Orange Money.
    EXPECT_EQ(values, (std::vector<std::string>{"Comptant", "Orange Money", "Banque", "Crédit client"}));
    // nlohmann::json sorts object keys when it dumps, so this compares content and not the order
    // in which the server wrote the keys.
    EXPECT_EQ(modes[0].dump(), R"({"fixed":true,"treasury_account_id":null,"type":"cash","value":"Comptant"})");
    EXPECT_EQ(modes[1]["fixed"], false);
}

TEST_F(CashRoutes, ConcurrentWithdrawalsAndTransfersNeverOverdraw) {
    const std::string a = account("Caisse", 1000, owner);
    const std::string b = account("Banque", 0, owner);
    // Eight withdrawals of 300 against 1000: three fit (900) and 100 remains. If the balance check
    // and the write were not one atomic step, two requests could both pass on the same balance.
    auto withdrawals = at_once(8, [&](int) {
        return post("/api/tresorerie/mouvement",
                    R"({"account_id":")" + a + R"(","amount":300,"kind":"withdrawal","motif":"Retrait"})", owner);
    });
    int ok = 0;
    for (const auto& r : withdrawals) {
        if (r.status == 200) ++ok;
        else EXPECT_EQ(r.status, 400) << r.body;
    }
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts WHERE id='" + a + "'"), 100);

    // Brings account a back to a round 1000 (100 + 900) for the second race.
    ASSERT_EQ(post("/api/tresorerie/mouvement",
                   R"({"account_id":")" + a + R"(","amount":900,"kind":"deposit","motif":"Apport"})", owner)
                  .status,
              200);
    auto transfers = at_once(8, [&](int) {
        return post("/api/tresorerie/virements",
                    R"({"from_account_id":")" + a + R"(","to_account_id":")" + b + R"(","amount":400})", owner);
    });
    ok = 0;
    for (const auto& r : transfers) ok += r.status == 200;
    // Two transfers of 400 fit in 1000, leaving 200 on a and 800 on b. Checking both balances and
    // the number of transfer rows shows that no refused transfer was half written.
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts WHERE id='" + a + "'"), 200);
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts WHERE id='" + b + "'"), 800);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_transfers"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts WHERE balance < 0"), 0);
}

TEST_F(CashRoutes, ConcurrentOpeningsAndWithdrawalsOfOneDrawer) {
    auto openings =
        at_once(4, [&](int) { return post("/api/caisse/ouvrir", R"({"initial_fund":1000})", cashier); });
    int ok = 0;
    for (const auto& r : openings) ok += r.status == 200;
    // Four simultaneous openings must yield a single session; the others are refused, whatever
    // their status.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_sessions WHERE status='open'"), 1);

    auto withdrawals = at_once(6, [&](int) {
        return post("/api/caisse/mouvement", R"({"movement_type":"Sortie","amount":300})", cashier);
    });
    ok = 0;
    for (const auto& r : withdrawals) {
        if (r.status == 200) ++ok;
        else EXPECT_EQ(r.body.rfind("Sortie impossible : caisse disponible", 0), 0u) << r.body;
    }
    EXPECT_EQ(ok, 3);
    // The opening fund is a movement too, so the sum is 1000 - 3 × 300 = 100.
    EXPECT_EQ(count("SELECT SUM(amount) FROM cash_movements"), 100);
}

TEST_F(CashRoutes, SameKeyAtOnceWritesOnce) {
    const std::string a = account("Banque", 1000, owner);
    // Six identical requests share one idempotency key. Each must get a 200 with the same expense
    // id, so the set ends with one element, and the account is debited once: 1000 - 100 = 900.
    auto expenses = at_once(6, [&](int) {
        return post("/api/depenses",
                    R"({"label":"Loyer","amount":100,"treasury_account_id":")" + a + R"(","idempotency_key":"K-1"})",
                    owner);
    });
    std::set<std::string> ids;
    for (const auto& r : expenses) {
        ASSERT_EQ(r.status, 200) << r.body;
        ids.insert(Json::parse(r.body)["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM expenses"), 1);
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts"), 900);

    auto transfers = at_once(6, [&](int) {
        return post("/api/tresorerie/mouvement",
                    R"({"account_id":")" + a + R"(","amount":50,"kind":"deposit","motif":"x","idempotency_key":"K-2"})",
                    owner);
    });
    for (const auto& r : transfers) EXPECT_EQ(r.status, 200) << r.body;
    // The deposit of 50 counts once despite six successful answers: 900 + 50 = 950, where six
    // writes would give 1200.
    EXPECT_EQ(count("SELECT balance FROM treasury_accounts"), 950);
}

}  // namespace
}  // namespace tarveno

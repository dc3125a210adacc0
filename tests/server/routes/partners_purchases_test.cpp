// Purchases, their reception and the payments of supplier debts: stock entry,
// the debt or the debit, the cash or account the payment leaves, refusals,
// keys and concurrent requests.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

// Posts purchases, receptions and debt payments through the HTTP helpers, then reads the tables
// back with SQL, so that the answer and the rows behind it are both checked. PurchaseRoutes lays
// down a supplier, products, a carton unit, variants and an account, and buy() posts as the owner.
// DebtRoutes extends it with a purchase on credit whose debt the last tests pay. Within a test the
// steps build on each other: a stock or balance expected late sums up the accepted requests before
// it, so a moved step changes the numbers below.
class PurchaseRoutes : public PartnersRoutes {
  protected:
    // The parent SetUp goes first because these rows are attached to commerce C1. The tests repeat
    // the starting figures as literals, so both must change together.
    void SetUp() override {
        PartnersRoutes::SetUp();
        add_supplier("SUP-1", "GROSSISTE NORD");
        add_product("PRD-1", "Riz", 10);
        add_product("PRD-D", "Jus frais", 0, false);
        exec("INSERT INTO product_units (id, product_id, name, factor) VALUES ('U-1','PRD-1','carton',12)");
        // V-1 keeps its own count, which a purchase of 3 raises from 4 to 7 along with the
        // product's; the NULL of V-2 means it has no count of its own.
        exec("INSERT INTO product_variants (id, product_id, value, stock) VALUES"
             " ('V-1','PRD-1','Parfumé',4),('V-2','PRD-1','Brisure',NULL)");
        add_account("TRY-1", 5000);
    }
    // Checks the status with EXPECT because a gtest ASSERT needs a function that returns void. A
    // refusal is plain text and would not parse, so it comes back wrapped as a JSON string.
    Json buy(const std::string& body, int status = 200) {
        auto r = post("/api/achats", body, owner);
        EXPECT_EQ(r.status, status) << r.body;
        return r.status == 200 ? Json::parse(r.body) : Json(r.body);
    }
};

// Sends three kinds of line at once: a product by the carton, a variant in base units, and a free
// text line without product id, which counts in the total but moves no stock.
TEST_F(PurchaseRoutes, ReceivedNowFromAnAccount) {
    auto r = post("/api/achats",
                  R"({"supplier_name":"  grossiste nord ","mode_label":"Espèces","receive_now":true,)"
                  R"("treasury_account_id":"TRY-1","items":[)"
                  R"({"product_id":"PRD-1","product_name":"Riz","qty":2,"unit_name":"carton","unit_cost":1000},)"
                  R"({"product_id":"PRD-1","product_name":"Riz","variant":"Parfumé","qty":3,"unit_cost":250.5},)"
                  R"({"product_name":"Transport","qty":1,"unit_cost":0}]})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json out = Json::parse(r.body);
    // The server generates the id, so it is taken from the answer and put back into the expected
    // body; the rest is compared byte for byte, including key order and the 2753.0 form of
    // amounts.
    const std::string id = out["id"];
    // Costs rounded to the smallest unit first: 2 x 1000 + 3 x 251.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","purchase_ref":"ACH-5AK-0001","supplier_name":"GROSSISTE NORD","state":"Reçu",)"
                          R"("amount":2753.0,"paid":2753.0,"remaining":0.0})");
    EXPECT_EQ(text("SELECT supplier_id FROM purchases"), "SUP-1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers"), 1);
    // 24 base units from the cartons, 3 more into the product and its tracked variant.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10.0 + 24 + 3);
    EXPECT_EQ(number("SELECT stock FROM product_variants WHERE id='V-1'"), 7.0);
    EXPECT_EQ(text("SELECT group_concat(qty_delta || ':' || kind, ',') FROM stock_movements"), "24.0:purchase,3.0:purchase");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 5000.0 - 2753);
    EXPECT_EQ(text("SELECT amount || '|' || kind || '|' || label || '|' || root_id FROM treasury_movements"),
              "-2753.0|purchase|Achat ACH-5AK-0001|" + id);
    // The second line is 3 x 251 = 753; rounding the line total instead of the unit cost would
    // turn 751.5 into 752. The ordered subquery feeds group_concat the lines in insertion order.
    EXPECT_EQ(text("SELECT group_concat(line_total, ',') FROM (SELECT line_total FROM purchase_items ORDER BY rowid)"),
              "2000.0,753.0,0.0");
    EXPECT_EQ(text("SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM sync_operations "
                   "WHERE entity_type != 'audit' ORDER BY rowid)"),
              "stock_adjustment,stock_adjustment,treasury_movement,purchase");
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref || '|' || amount FROM audit_log WHERE action='purchase'"),
              "Achat ACH-5AK-0001 (Reçu)|" + id + "|2753.0");
}

// Follows the debt on two paths: opened by the purchase when the goods come at once, and by the
// later reception when they are ordered.
TEST_F(PurchaseRoutes, OnCreditThenReceived) {
    // Received now on credit: a debt, no money moves, a new supplier.
    Json now = buy(R"({"supplier_name":"Ferme Sud","mode_label":"Crédit fournisseur","receive_now":true,)"
                   R"("due_date":"2026-08-01T00:00:00Z","items":[{"product_id":"PRD-1","product_name":"Riz","qty":5,"unit_cost":100}]})");
    EXPECT_EQ(now["state"], "À payer");
    EXPECT_EQ(now["remaining"], 500.0);
    EXPECT_EQ(text("SELECT name || '|' || status FROM suppliers WHERE id != 'SUP-1'"), "Ferme Sud|Actif");
    // The new supplier bears the purchase's own time.
    EXPECT_EQ(text("SELECT (s.created_at = p.ordered_at AND s.updated_at = p.ordered_at) FROM suppliers s"
                   " JOIN purchases p ON p.supplier_id = s.id"),
              "1");
    // The bare received_at subquery works because there is a single purchase so far, so this check
    // must stay before the second buy(). The due date is cut to its day, and the final 1 says the
    // invoice date equals the reception time.
    EXPECT_EQ(text("SELECT initial || '|' || remaining || '|' || status || '|' || due_date || '|' || "
                   "(invoice_date = (SELECT received_at FROM purchases)) FROM supplier_debts"),
              "500.0|500.0|Ouverte|2026-08-01|1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);

    // Ordered on credit: nothing owed yet, no stock; the reception opens the debt.
    Json order = buy(R"({"supplier_id":"SUP-1","mode_label":"Achat à Crédit","receive_now":false,)"
                     R"("items":[{"product_id":"PRD-1","product_name":"Riz","qty":4,"unit_name":"carton","unit_cost":50}]})");
    EXPECT_EQ(order["state"], "Commandé");
    // 4 cartons x 50 = 200: the unit cost applies to the carton, not to the 12 units inside it.
    // The amount already shows as remaining before the reception opens the debt.
    EXPECT_EQ(order["remaining"], 200.0);
    const double stock = number("SELECT stock FROM products WHERE id='PRD-1'");
    const std::string id = order["id"];
    auto r = post("/api/achats/" + id + "/reception", R"({"treasury_account_id":"TRY-1","due_date":"2026-09-01"})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["state"], "À payer");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), stock + 48);
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debts WHERE purchase_id='" + id + "' AND initial=200"), 1);
    // The account named at a reception on credit is stored on the purchase, but its balance stays
    // whole, since the money leaves with a later debt payment.
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 5000.0);
    EXPECT_EQ(text("SELECT treasury_account_id FROM purchases WHERE id='" + id + "'"), "TRY-1");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='purchase_receive'"),
              "Réception achat " + order["purchase_ref"].get<std::string>());
    // A second reception changes nothing.
    auto again = post("/api/achats/" + id + "/reception", "{}", owner);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "Cette commande est déjà réceptionnée.");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), stock + 48);
    // So is the reception of a purchase received at creation.
    EXPECT_EQ(post("/api/achats/" + now["id"].get<std::string>() + "/reception", "{}", owner).body,
              "Cette commande est déjà réceptionnée.");
}

// An order without a credit mode is paid when the goods arrive. One order goes through several
// refused receptions, each of which must leave it receivable, until the balance suffices.
TEST_F(PurchaseRoutes, PaidOrderIsSettledAtReception) {
    Json order = buy(R"({"supplier_id":"SUP-1","receive_now":false,"treasury_account_id":"TRY-1",)"
                     R"("items":[{"product_id":"PRD-1","product_name":"Riz","qty":5,"unit_cost":100}]})");
    // Both figures are zero: nothing has left the account, and nothing is owed either, because the
    // full 500 is taken at reception. An order on credit shows its amount as remaining instead.
    EXPECT_EQ(order["paid"], 0.0);
    EXPECT_EQ(order["remaining"], 0.0);
    const std::string id = order["id"];
    // The account stored at the order is not used: the reception names one.
    auto bare = post("/api/achats/" + id + "/reception", "{}", owner);
    EXPECT_EQ(bare.body, "Règlement d'achat : choisissez un compte de trésorerie source.");
    // An account given as the empty text is checked as an account.
    EXPECT_EQ(post("/api/achats/" + id + "/reception", R"({"treasury_account_id":""})", owner).body,
              "Compte de trésorerie introuvable ou supprimé.");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10.0);
    // With 300 against a price of 5 x 100 = 500 the payment fails, and the stock entry must fail
    // with it: goods and money are accepted together or not at all.
    exec("UPDATE treasury_accounts SET balance=300 WHERE id='TRY-1'");
    EXPECT_EQ(post("/api/achats/" + id + "/reception", R"({"treasury_account_id":"TRY-1"})", owner).body,
              "Solde insuffisant sur ce compte : 300 disponible, 500 demandé.");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10.0);
    exec("UPDATE treasury_accounts SET balance=800 WHERE id='TRY-1'");
    auto ok = post("/api/achats/" + id + "/reception", R"({"treasury_account_id":"TRY-1"})", owner);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(Json::parse(ok.body)["state"], "Reçu");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 300.0);
    EXPECT_EQ(text("SELECT label FROM treasury_movements"), "Achat (réception)");
    EXPECT_EQ(post("/api/achats/PRC-404/reception", "{}", owner).status, 500);

    // Lines that cost nothing move no money and need no account.
    Json free = buy(R"({"supplier_id":"SUP-1","receive_now":true,)"
                    R"("items":[{"product_id":"PRD-1","product_name":"Riz","qty":1,"unit_cost":0}]})");
    EXPECT_EQ(free["state"], "Reçu");
    EXPECT_EQ(free["amount"], 0.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 1);
}

// Runs the bad requests against one database and looks at the tables once at the end, so a
// purchase left by any case fails the test. The answers also pin the order of the checks, as with
// the empty order sent by a seller who lacks the permission.
TEST_F(PurchaseRoutes, RefusalsWriteNothing) {
    // The request that names SUP-X also carries the name of a supplier of C1: an id that does not
    // match is refused, with no fallback to the name.
    add_supplier("SUP-X", "Étranger", "C2");
    auto seller = member("USR-V", "Vendeur");
    const std::string line = R"({"product_id":"PRD-1","product_name":"Riz","qty":1,"unit_cost":10})";
    struct Case {
        const char* name;
        std::string body;
        HeaderList who;
        std::string answer;
    };
    // Two limits differ: a quantity of 1e15 is refused as a quantity, while 1e9 passes that check
    // and fails later as an amount, because 1e9 x 1e9 = 1e18.
    const Case cases[] = {
        {"no lines before the permission", R"({"supplier_id":"SUP-1","receive_now":true,"items":[]})", seller,
         "La commande doit contenir au moins un article."},
        {"no permission", R"({"supplier_id":"SUP-1","receive_now":true,"items":[)" + line + "]}", seller,
         "Permission « gerer_produits » refusée pour le rôle « Vendeur »"},
        {"zero quantity", R"({"supplier_id":"SUP-1","receive_now":true,"items":[{"product_name":"R","qty":0,"unit_cost":1}]})",
         owner, "Quantité d'achat invalide."},
        {"absurd quantity",
         R"({"supplier_id":"SUP-1","receive_now":true,"items":[{"product_name":"R","qty":1e15,"unit_cost":1}]})", owner,
         "Quantité d'achat invalide."},
        {"negative cost",
         R"({"supplier_id":"SUP-1","receive_now":true,"items":[{"product_name":"R","qty":1,"unit_cost":-1}]})", owner,
         "Coût d'achat négatif interdit."},
        {"absurd total",
         R"({"supplier_id":"SUP-1","receive_now":false,"items":[{"product_name":"R","qty":1e9,"unit_cost":1e9}]})",
         owner, "Montant invalide."},
        {"due date not a date",
         R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,"due_date":"fin du mois","items":[)" + line +
             "]}",
         owner, "Date invalide : « fin du mois » (format attendu AAAA-MM-JJ)."},
        {"supplier of another commerce", R"({"supplier_id":"SUP-X","supplier_name":"GROSSISTE NORD","receive_now":true,"items":[)" + line + "]}",
         owner, "Fournisseur introuvable pour ce commerce."},
        {"no supplier", R"({"supplier_name":"  ","receive_now":true,"items":[)" + line + "]}", owner,
         "Le fournisseur est requis."},
        {"paid now without account", R"({"supplier_id":"SUP-1","mode_label":"Espèces","receive_now":true,"items":[)" + line + "]}",
         owner, "Règlement d'achat : choisissez un compte de trésorerie source."},
        {"paid now from an empty account id",
         R"({"supplier_id":"SUP-1","mode_label":"Espèces","receive_now":true,"treasury_account_id":"","items":[)" +
             line + "]}",
         owner, "Compte de trésorerie introuvable ou supprimé."},
        {"product of nobody",
         R"({"supplier_name":"Nouveau","mode_label":"Crédit","receive_now":true,"items":[{"product_id":"PRD-404","product_name":"X","qty":1,"unit_cost":1}]})",
         owner, "Produit introuvable pour ce commerce."},
        {"sold on demand",
         R"({"supplier_name":"Nouveau","mode_label":"Crédit","receive_now":true,"items":[{"product_id":"PRD-D","product_name":"Jus","qty":1,"unit_cost":1}]})",
         owner,
         "« Jus frais » est vendu à la demande : il n'a pas de stock à réceptionner. Réceptionnez plutôt ce qui sert à "
         "le produire, ou décochez « vendu à la demande » sur sa fiche."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post("/api/achats", c.body, c.who);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchases"), 0);
    // SUP-1 alone remains in C1, so « Nouveau » was not kept by the purchases that failed on their
    // product.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers WHERE commerce_id='C1'"), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

// The account a purchase or a reception names is the commerce's, also when no
// money moves (on credit, an order): the purchase keeps it.
TEST_F(PurchaseRoutes, AccountOfAnotherCommerceIsRefusedWhenNoMoneyMoves) {
    add_account("TRY-X", 700, "C2");
    const std::string line = R"({"product_id":"PRD-1","product_name":"Riz","qty":1,"unit_cost":10})";
    // Balance and update time are kept together to show later that the foreign account was not
    // touched. COALESCE is needed because in SQLite joining a NULL with || makes the whole text
    // NULL.
    const std::string other_before = text("SELECT balance || '|' || COALESCE(updated_at, '') FROM treasury_accounts WHERE id='TRY-X'");
    const std::string kMissing = "Compte de trésorerie introuvable ou supprimé.";
    struct Case {
        const char* name;
        std::string body;
    };
    // None of these requests would debit anything, so a check made only while paying would let the
    // foreign id be stored.
    const Case cases[] = {
        {"received on credit", R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,)"
                               R"("treasury_account_id":"TRY-X","items":[)" + line + "]}"},
        {"ordered", R"({"supplier_id":"SUP-1","receive_now":false,"treasury_account_id":"TRY-X","items":[)" + line + "]}"},
        {"no such account",
         R"({"supplier_id":"SUP-1","receive_now":false,"treasury_account_id":"TRY-404","items":[)" + line + "]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post("/api/achats", c.body, owner);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kMissing);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchases"), 0);

    // The order names no account, so the 'aucun' read below shows that the refused reception did
    // not store TRY-X.
    Json order = buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":false,"items":[)" + line + "]}");
    const std::string id = order["id"];
    auto r = post("/api/achats/" + id + "/reception", R"({"treasury_account_id":"TRY-X"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kMissing);
    EXPECT_EQ(text("SELECT state || '|' || COALESCE(treasury_account_id, 'aucun') FROM purchases"), "Commandé|aucun");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 10.0);
    EXPECT_EQ(text("SELECT balance || '|' || COALESCE(updated_at, '') FROM treasury_accounts WHERE id='TRY-X'"), other_before);
    r = post("/api/achats/" + id + "/reception", R"({"treasury_account_id":"TRY-1"})", owner);
    EXPECT_EQ(r.status, 200) << r.body;
}

// Tells a replay from a conflict: the same key with the same content gives back the first answer,
// and with another quantity it is refused. Stock and balance then prove how many purchases took
// effect.
TEST_F(PurchaseRoutes, IdempotencyKeys) {
    const std::string body =
        R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,"idempotency_key":"A1","note":"n1",)"
        R"("items":[{"product_id":"PRD-1","product_name":"Riz","qty":2,"unit_cost":100}]})";
    Json first = buy(body);
    // Another note only: a replay.
    Json again = buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,"idempotency_key":"A1","note":"n2",)"
                     R"("items":[{"product_id":"PRD-1","product_name":"Riz en sac","qty":2,"unit_cost":100}]})");
    // The product name differs too (« Riz en sac »), so for a line with a product id the wording
    // is left out of the comparison. Equal answers mean the same id and the same ref.
    EXPECT_EQ(first, again);
    EXPECT_EQ(buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,"idempotency_key":"A1",)"
                  R"("items":[{"product_id":"PRD-1","product_name":"Riz","qty":3,"unit_cost":100}]})",
                  400),
              Json("Clé d'idempotence déjà utilisée pour une autre opération."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchases"), 1);
    // The line is written with the purchase: a replay writes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action='purchase'"), 1);
    // 10 + 2 = 12: neither the replay nor the conflict added stock. This is the base for the 13
    // expected at the end.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 12.0);
    // Blank keys are no keys.
    buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":false,"idempotency_key":"",)"
        R"("items":[{"product_name":"Riz","qty":1,"unit_cost":1}]})");
    buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":false,"idempotency_key":" ",)"
        R"("items":[{"product_name":"Riz","qty":1,"unit_cost":1}]})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchases WHERE idempotency_key IS NULL"), 2);

    // Eight connections at once under one new key: one purchase.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto r = post("/api/achats",
                          R"({"supplier_id":"SUP-1","mode_label":"Espèces","receive_now":true,"treasury_account_id":"TRY-1",)"
                          R"("idempotency_key":"B2","items":[{"product_id":"PRD-1","product_name":"Riz","qty":1,"unit_cost":100}]})",
                          owner);
            if (r.status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM purchases WHERE idempotency_key='B2'"), 1);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 4900.0);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 13.0);
}

// Adds a received purchase on credit of 3 x 100 = 300 to the parent's rows. Its line has no
// product id, so the stock keeps its starting value while the tests work on the debt.
class DebtRoutes : public PurchaseRoutes {
  protected:
    void SetUp() override {
        PurchaseRoutes::SetUp();
        Json p = buy(R"({"supplier_id":"SUP-1","mode_label":"Crédit","receive_now":true,)"
                     R"("items":[{"product_name":"Riz","qty":3,"unit_cost":100}]})");
        purchase = p["id"];
        // The debt's id is read from the table, which works without a filter because the purchase
        // above is the one source of debts at this point.
        debt = text("SELECT id FROM supplier_debts");
    }
    // Gives paid, remaining and status as one text, for example 100.0|200.0|Partiel, so one
    // comparison covers the three.
    std::string debt_state() {
        return text("SELECT paid || '|' || remaining || '|' || status FROM supplier_debts WHERE id='" + debt + "'");
    }
    std::string purchase_state() {
        return text("SELECT paid || '|' || remaining || '|' || state FROM purchases WHERE id='" + purchase + "'");
    }
    std::string purchase, debt;
};

// Pays the 300 in two parts, 100 from a treasury account and 200 from the cashier's drawer,
// passing through the partial and the settled status.
TEST_F(DebtRoutes, PaymentFromAnAccountAndFromTheSession) {
    auto r = post("/api/dettes/" + debt + "/paiements", R"({"amount":100,"mode_label":"Virement","treasury_account_id":"TRY-1"})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json out = Json::parse(r.body);
    EXPECT_EQ(r.body, R"({"debt_id":")" + debt + R"(","payment_id":")" + out["payment_id"].get<std::string>() +
                          R"(","remaining":200.0,"status":"Partiel"})");
    EXPECT_EQ(debt_state(), "100.0|200.0|Partiel");
    EXPECT_EQ(purchase_state(), "100.0|200.0|À payer");
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 4900.0);
    EXPECT_EQ(text("SELECT amount || '|' || kind || '|' || label FROM treasury_movements"),
              "-100.0|debt_payment|Paiement fournisseur ACH-5AK-0001");
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref FROM audit_log WHERE action='supplier_payment'"),
              "Paiement fournisseur de 100|" + debt);

    // Out of the caller's session: refused while the drawer lacks the cash.
    auto cashier = member("USR-C", "Caissier");
    // The member must be made first: the right is attached to MBR-USR-C, the membership id that
    // goes with the account given to member().
    exec("INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES "
         "('MP-1','MBR-USR-C','paiement_fournisseur',1)");
    cashier = session_again("USR-C", "Caissier");  // an override ends the sessions opened before it
    EXPECT_EQ(post("/api/dettes/" + debt + "/paiements", R"({"amount":150,"mode_label":"Espèces"})", cashier).body,
              "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.");
    open_session("CSH-1", "USR-C", 100);
    EXPECT_EQ(post("/api/dettes/" + debt + "/paiements", R"({"amount":150,"mode_label":"Espèces"})", cashier).body,
              "Espèces insuffisantes en caisse : disponible 100, demandé 150.");
    // Raising the opening fund is enough to make cash available, as the drawer has no other
    // movement yet. 500 covers the 200 still owed.
    exec("UPDATE cash_sessions SET initial_fund=500 WHERE id='CSH-1'");
    auto cash = post("/api/dettes/" + debt + "/paiements", R"({"amount":200,"mode_label":"Espèces"})", cashier);
    ASSERT_EQ(cash.status, 200) << cash.body;
    EXPECT_EQ(Json::parse(cash.body)["status"], "Soldée");
    // The request said « Espèces » but the movement is filed as « Comptant ». The amount is
    // negative for cash going out, and root_type says a debt payment caused it.
    EXPECT_EQ(text("SELECT type || '|' || mode_label || '|' || amount || '|' || ref || '|' || root_type "
                   "FROM cash_movements"),
              "Sortie|Comptant|-200.0|ACH-5AK-0001|debt_payment");
    // The purchase's money follows, its state does not.
    EXPECT_EQ(purchase_state(), "300.0|0.0|À payer");
    EXPECT_EQ(post("/api/dettes/" + debt + "/paiements", R"({"amount":1,"mode_label":"Virement","treasury_account_id":"TRY-1"})",
                   owner)
                  .body,
              "Le paiement dépasse le solde restant (0).");
}

// Goes from refusals to replays to a race on the same debt, so the running figures matter: 50,
// then 70, then 270 paid out of 300.
TEST_F(DebtRoutes, RefusalsKeysAndConcurrentPayments) {
    add_account("TRY-LOW", 50);
    add_supplier("SUP-X", "Étranger", "C2");
    add_debt("DEB-X", "SUP-X", 100, std::nullopt, "C2");
    const std::string target = "/api/dettes/" + debt + "/paiements";
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // 0.2 is rounded to the smallest unit before the test against zero, so it is refused as 0. 301
    // exceeds the debt by one while TRY-1 holds 5000, so the debt is the limit that answers.
    const Case cases[] = {
        {"rounds to zero", target, R"({"amount":0.2,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 400,
         "Le montant doit être supérieur à 0."},
        {"account short", target, R"({"amount":100,"mode_label":"Virement","treasury_account_id":"TRY-LOW"})", 400,
         "Solde insuffisant sur ce compte : 50 disponible, 100 demandé."},
        {"over the debt", target, R"({"amount":301,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 400,
         "Le paiement dépasse le solde restant (300)."},
        {"debt of another commerce", "/api/dettes/DEB-X/paiements",
         R"({"amount":10,"mode_label":"Virement","treasury_account_id":"TRY-1"})", 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, owner);
        EXPECT_EQ(r.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debt_payments"), 0);
    EXPECT_EQ(post(target, R"({"amount":10,"mode_label":"Virement","treasury_account_id":"TRY-1"})",
                   member("USR-V", "Vendeur"))
                  .status,
              403);

    // One key at once on eight connections: one payment.
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each writes its own slot and the vector is not
    // reallocated under them; no lock is needed.
    std::vector<std::string> answers(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = post(target, R"({"amount":50,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":"D1"})",
                              owner)
                             .body;
        });
    }
    for (auto& t : threads) t.join();
    // The answer contains payment_id, so equal texts mean the eight requests got the same payment.
    for (const std::string& a : answers) EXPECT_EQ(a, answers[0]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debt_payments"), 1);
    EXPECT_EQ(debt_state(), "50.0|250.0|Partiel");
    // A blank key is no key: the second payment is not a replay of the first.
    for (int i = 0; i < 2; ++i) {
        auto r = post(target, R"({"amount":10,"mode_label":"Virement","treasury_account_id":"TRY-1","idempotency_key":" "})",
                      owner);
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debt_payments WHERE idempotency_key IS NULL"), 2);
    EXPECT_EQ(debt_state(), "70.0|230.0|Partiel");

    // Two payments of 200 at once on the 230 left: never both.
    std::atomic<int> ok{0};
    threads.clear();
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            auto r = post(target, R"({"amount":200,"mode_label":"Virement","treasury_account_id":"TRY-1"})", owner);
            if (r.status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // The account holds 4930 and could pay both, so the refusal rests on the debt: after one
    // payment of 200 just 30 remain.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(debt_state(), "270.0|30.0|Partiel");
    // The debit equals the paid amount of the debt: replayed and refused payments took no money.
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TRY-1'"), 5000.0 - 270);
}

}  // namespace
}  // namespace tarveno::testing

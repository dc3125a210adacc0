/*
 * Sends real HTTP requests to a test server and checks the status, headers and exact body of the
 * read routes. The fixture stores two commerces and signs in three C1 members with different
 * roles, whose tokens decide what each request may see. C2 rows are there to show that a caller's
 * commerce limits every lookup that names them. Several tests add rows first, through the server's
 * own database, then read them back through the routes. Since bodies are compared as whole text, a
 * new key or another key order breaks these tests.
 */
#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

// Two commerces on a server in local mode; callers sign in through local
// sessions stored directly.
class ViewRoutesTest : public ::testing::Test {
  protected:
    // Foreign keys are switched off so that tests can store only the rows they need. Columns left
    // out take the schema's defaults, which is where values such as the unit "pièce" and the state
    // "Payée" in the expected bodies come from.
    ViewRoutesTest() : server_(options()), client_(server_.port()) {
        server_.exec(
            "PRAGMA foreign_keys = OFF;"
            "INSERT INTO commerces (id, name) VALUES ('C1', 'Boutique'), ('C2', 'Autre');"
            "INSERT INTO accounts (id, name) VALUES ('A1', 'Alice'), ('A2', 'Bob'), ('A3', 'Chantal');"
            "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES"
            " ('M1', 'A1', 'C1', 'Propriétaire'), ('M2', 'A2', 'C1', 'Vendeur'), ('M3', 'A3', 'C1', "
            "'Invité');"
            "INSERT INTO products (id, commerce_id, code, name, stock) VALUES"
            " ('P1', 'C1', 'P001', 'Riz', 12), ('P9', 'C2', 'P009', 'Riz ailleurs', 1);"
            "INSERT INTO product_units (id, product_id, name, factor, price) VALUES ('U1', 'P1', 'sac', 50, "
            "9000);"
            "INSERT INTO clients (id, commerce_id, name) VALUES ('K1', 'C1', 'Rita');"
            "INSERT INTO suppliers (id, commerce_id, name) VALUES ('F1', 'C1', 'Rizerie');"
            "INSERT INTO sales (id, commerce_id, ref, seller_id, total, received, created_at) VALUES"
            " ('S1', 'C1', 'VTE-RI1', 'A1', 1500, 1500, '2024-03-01T08:00:00+00:00'),"
            " ('S9', 'C2', 'VTE-R9', 'A1', 1, 1, '2024-03-01T08:00:00+00:00');"
            "INSERT INTO inventory_sessions (id, commerce_id, title, created_at) VALUES"
            " ('IS1', 'C1', 'Janvier', '2024-01-31T10:00:00+00:00');");
        // The sessions need the accounts and memberships stored above, with the same ids and
        // roles.
        sign_in("loc-owner", "A1", "M1", "Propriétaire");
        sign_in("loc-seller", "A2", "M2", "Vendeur");
        sign_in("loc-nobody", "A3", "M3", "Invité");
    }

    // Static because it is called while server_ is being built, before the rest of the fixture
    // exists.
    static TestServerOptions options() {
        TestServerOptions o;
        o.local = true;
        return o;
    }
    // Stores a session for a member of C1, whatever the role. The account id is passed twice, as
    // the id and again in the fifth place.
    void sign_in(const std::string& token, const std::string& account, const std::string& membership,
                 const std::string& role) {
        insert_local_session(server_.state(), token,
                             MemberContext{account, membership, "C1", role, account, "Boutique"});
    }
    // Sends the request as the holder of the token. Tests of callers who are not signed in use
    // client_ directly.
    HttpResponse get(const std::string& target, const std::string& token) {
        return client_.get(target, {{"Authorization", "Bearer " + token}});
    }

    // Must stay declared before client_, because members are built in this order and the client
    // needs the port of a running server.
    TestServer server_;
    HttpClient client_;
};

// Compared byte for byte with the body of a 403 answer.
const char* kRefused = "Accès refusé : permission insuffisante pour cette ressource.";

TEST_F(ViewRoutesTest, SearchFollowsThePermissionsOfTheCaller) {
    // The term arrives as " ri " and must be trimmed, or it would not match inside "Rizerie". The
    // match ignores case and position, as VTE-RI1 shows, and leaves out the C2 product "Riz
    // ailleurs".
    HttpResponse owner = get("/api/recherche?q=%20ri%20", "loc-owner");
    EXPECT_EQ(owner.status, 200);
    EXPECT_EQ(owner.header("content-type"), "application/json");
    EXPECT_EQ(
        owner.body,
        R"({"clients":[{"sous":"","titre":"Rita"}],"fournisseurs":[{"sous":"","titre":"Rizerie"}],)"
        R"("produits":[{"sous":"P001 · stock 12","titre":"Riz"}],"ventes":[{"sous":"1500","titre":"VTE-RI1"}]})");
    // Groups that the caller may not read stay in the answer as empty arrays, so the four keys are
    // present for each role.
    HttpResponse seller = get("/api/recherche?q=ri", "loc-seller");
    EXPECT_EQ(seller.body, R"({"clients":[{"sous":"","titre":"Rita"}],"fournisseurs":[],"produits":[],)"
                           R"("ventes":[{"sous":"1500","titre":"VTE-RI1"}]})");
    const char* empty = R"({"clients":[],"fournisseurs":[],"produits":[],"ventes":[]})";
    EXPECT_EQ(get("/api/recherche?q=ri", "loc-nobody").body, empty);
    // A single letter is too short to search for and gives the same empty answer as no term at
    // all.
    EXPECT_EQ(get("/api/recherche?q=r", "loc-owner").body, empty);
    EXPECT_EQ(get("/api/recherche", "loc-owner").body, empty);
    // Without a token the request is refused outright, not answered with empty groups.
    EXPECT_EQ(client_.get("/api/recherche?q=ri").status, 401);
}

TEST_F(ViewRoutesTest, CatalogueAndListsBehindTheirGuards) {
    // The seller gets the full catalogue here even though the search above hides products from the
    // same role, so the two routes do not ask for the same permission.
    HttpResponse cat = get("/api/catalogue", "loc-seller");  // creer_vente is enough
    EXPECT_EQ(cat.status, 200);
    EXPECT_EQ(
        cat.body,
        R"({"produits":[{"barcode":null,"base_unit":"pièce","categorie":"","cell_codes":[],"code":"P001",)"
        R"("cout":0.0,"id":"P1","nom":"Riz","prices":[],"prix":0.0,"stock":12.0,"suivi_stock":true,)"
        R"("units":[{"barcode":null,"factor":50.0,"name":"sac","price":9000.0}],"variants":[]}]})");
    HttpResponse refused = get("/api/catalogue", "loc-nobody");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kRefused);
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");

    HttpResponse sales = get("/api/ventes?limit=5", "loc-seller");
    EXPECT_EQ(sales.status, 200);
    EXPECT_EQ(
        sales.body,
        R"({"ventes":[{"client":"","date":"2024-03-01T08:00:00+00:00","encaisse":1500.0,"etat":"Payée",)"
        R"("id":"S1","modes":"","ref":"VTE-RI1","reste":0.0,"total":1500.0,"vendeur":"Alice"}]})");
    // The only C1 sale dates from 2024, so a later start date leaves an empty list and not an
    // error.
    EXPECT_EQ(get("/api/ventes?from=2030-01-01", "loc-owner").body, R"({"ventes":[]})");
    EXPECT_EQ(get("/api/clients", "loc-seller").status, 200);
    EXPECT_EQ(get("/api/fournisseurs", "loc-seller").status, 403);
    EXPECT_NE(get("/api/fournisseurs", "loc-owner").body.find("Rizerie"), std::string::npos);
    EXPECT_EQ(get("/api/inventaires", "loc-seller").status, 403);
    EXPECT_NE(get("/api/inventaires", "loc-owner").body.find("\"titre\":\"Janvier\""), std::string::npos);
    // The session exists but has no lines, which gives an empty list.
    EXPECT_EQ(get("/api/inventaires/IS1/lignes", "loc-owner").body, R"({"lignes":[]})");
}

// Reads one sale with its lines and payments. The header amounts come from the sale row and are
// not added up from the lines: the line total is 1500 while sous_total stays at its stored 0.
TEST_F(ViewRoutesTest, SaleDetail) {
    server_.exec(
        "INSERT INTO sale_items (id, sale_id, product_code, product_name, qty, unit_price, line_total) VALUES"
        " ('I1', 'S1', 'P001', 'Riz', 1, 1500, 1500);"
        "INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES ('PA1', 'S1', 'Comptant', "
        "1500);");
    HttpResponse r = get("/api/ventes/S1", "loc-seller");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"entete":{"client":"","date":"2024-03-01T08:00:00+00:00","encaisse":1500.0,"etat":"Payée",)"
        R"("ref":"VTE-RI1","remise":0.0,"reste":0.0,"sous_total":0.0,"total":1500.0,"vendeur":"Alice"},)"
        R"("lignes":[{"declinaison":null,"id":"I1","prix_unitaire":1500.0,"produit":"Riz","produit_id":null,)"
        R"("qte":1.0,"retournee":0.0,"total_ligne":1500.0,"unite":null}],)"
        R"("paiements":[{"mode":"Comptant","montant":1500.0,"nom_compte":null,"type_compte":null}]})");
    // S9 exists in C2 and the other id does not exist at all. Both give the same answer, so a
    // caller cannot learn that another commerce has that sale.
    for (const char* id : {"/api/ventes/S9", "/api/ventes/nope"}) {
        HttpResponse missing = get(id, "loc-seller");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "Vente introuvable.");
    }
    EXPECT_EQ(get("/api/ventes/S1", "loc-nobody").status, 403);
    // One payment label that is not text makes the whole sale fail; no partial answer is sent.
    server_.exec("UPDATE sale_payments SET mode_label = x'00' WHERE id = 'PA1'");
    EXPECT_EQ(get("/api/ventes/S1", "loc-seller").status, 500);
}

// Covers the lists of stock, treasury and payments, each with one stored row, and which of them a
// seller may read.
TEST_F(ViewRoutesTest, StockTreasuryAndPaymentLists) {
    server_.exec(
        "INSERT INTO stock_movements (id, commerce_id, product_id, qty_delta, kind, created_at) VALUES"
        " ('SM1', 'C1', 'P1', -2, 'sale', '2024-03-01T08:00:00+00:00');"
        "INSERT INTO treasury_accounts (id, commerce_id, title, type) VALUES ('T1', 'C1', 'Caisse', 'cash');"
        "INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, created_at) VALUES"
        " ('TM1', 'C1', 'T1', 250, 'sale', '2024-03-01T08:00:00+00:00');"
        "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES"
        " ('CR1', 'C1', 'K1', 10, 10);"
        "INSERT INTO customer_credit_payments (id, credit_id, amount, mode_label, paid_at) VALUES"
        " ('CP1', 'CR1', 5, 'Espèces', '2024-03-02T08:00:00+00:00');");
    HttpResponse stock = get("/api/stock", "loc-owner");
    EXPECT_EQ(stock.status, 200);
    EXPECT_EQ(
        stock.body,
        R"({"produits":[{"base_unit":"pièce","categorie":"","code":"P001","cout":0.0,"id":"P1","nom":"Riz",)"
        R"("prix":0.0,"sous_seuil":false,"stock":12.0,"stock_min":0.0,"suivi_stock":true}]})");
    EXPECT_EQ(get("/api/stock", "loc-seller").status, 403);
    EXPECT_EQ(
        get("/api/produits/P1/mouvements", "loc-owner").body,
        R"({"mouvements":[{"date":"2024-03-01T08:00:00+00:00","declinaison":"","kind":"sale","qte":-2.0,)"
        R"("ref":""}]})");
    // P9 belongs to C2. This route answers with an empty list, where the sale detail gives a 404.
    EXPECT_EQ(get("/api/produits/P9/mouvements", "loc-owner").body, R"({"mouvements":[]})");
    EXPECT_EQ(
        get("/api/tresorerie/mouvements", "loc-owner").body,
        R"({"mouvements":[{"auteur":"","compte":"Caisse","date":"2024-03-01T08:00:00+00:00","kind":"sale",)"
        R"("libelle":"","montant":250.0}]})");
    EXPECT_EQ(get("/api/tresorerie/T1/mouvements", "loc-seller").status, 403);
    // The payment row carries no commerce, only the id of a credit that belongs to C1. A seller
    // may read it, unlike the payments of a supplier debt below.
    EXPECT_EQ(get("/api/credits/CR1/paiements", "loc-seller").body,
              R"({"paiements":[{"date":"2024-03-02T08:00:00+00:00","mode":"Espèces","montant":5.0,)"
              R"("nom_compte":null,"par":"","type_compte":null}]})");
    // No debt D1 is stored, and an unknown id gives an empty list to a caller with the permission.
    EXPECT_EQ(get("/api/dettes/D1/paiements", "loc-owner").body, R"({"paiements":[]})");
    EXPECT_EQ(get("/api/dettes/D1/paiements", "loc-seller").status, 403);
}

TEST_F(ViewRoutesTest, QueryRefusedBeforeTheCaller) {
    // Sent without a token on purpose. The answer is 400 and not 401, because the query string is
    // parsed before the caller is identified. Only the start of the message is compared.
    HttpResponse r = client_.get("/api/ventes?limit=abc");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
}

TEST_F(ViewRoutesTest, AWrongTypedCellAnswersTheInternalErrorWithAReference) {
    // The text cannot be turned into a number, so SQLite keeps it as text and reading the
    // product's stock fails.
    server_.exec("UPDATE products SET stock = 'douze' WHERE id = 'P1'");
    HttpResponse r = get("/api/catalogue", "loc-owner");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    const std::string prefix = "Erreur interne du serveur. Référence à communiquer au support : ";
    // The reference is 8 characters followed by a full stop, hence 9. Sizes count bytes on both
    // sides, so the accents in the prefix do not matter. The check has to stop the test, since
    // substr throws on a body shorter than its start position.
    ASSERT_EQ(r.body.size(), prefix.size() + 9) << r.body;
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    EXPECT_EQ(r.body.substr(prefix.size() + 8), ".");
    // Finding no other character means that the reference is made of lowercase hexadecimal digits
    // only.
    EXPECT_EQ(r.body.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos)
        << r.body;
    // The search shows the stock beside each product found, so it reads the same bad cell and
    // fails too.
    EXPECT_EQ(get("/api/recherche?q=riz", "loc-owner").status, 500);
    // The connection was given back: the next request is served.
    EXPECT_EQ(get("/api/clients", "loc-owner").status, 200);
}

TEST_F(ViewRoutesTest, Photo) {
    // Both products get the photo, so the null for P9 comes from its commerce and not from a
    // missing picture.
    server_.exec("UPDATE products SET photo_path = 'data:image/png;base64,QQ==' WHERE id IN ('P1', 'P9')");
    EXPECT_EQ(get("/api/photo/product/P1", "loc-seller").body, R"({"photo":"data:image/png;base64,QQ=="})");
    EXPECT_EQ(get("/api/photo/product/P9", "loc-seller").body, R"({"photo":null})");
    // The entity type must match exactly. The plural is refused with a 400, whereas a product out
    // of reach gives a null photo.
    HttpResponse bad = get("/api/photo/products/P1", "loc-seller");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Type d'entité inconnu.");
}

}  // namespace
}  // namespace tarveno

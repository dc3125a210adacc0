// Customers and suppliers: creation, full replacement, the credit ceiling
// rule, and their lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

// Adds no data of its own: each test starts without customers or suppliers, and the empty list and
// the zero counts below depend on that.
class CustomerRoutes : public PartnersRoutes {};

// Shows which fields are changed on creation and which are stored as sent, first with explicit
// values and then with the name alone.
TEST_F(CustomerRoutes, CreationTrimsTheNameAndAppliesTheDefaults) {
    // Each field tests one rule: the name loses its outer blanks, the phone keeps them, the
    // negative ceiling becomes 0, and the empty group stays empty.
    auto r = post("/api/clients",
                  R"({"name":"  Awa Diallo\t","phone":" 620 00 00 00 ","credit_limit":-500,"group_name":""})",
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json out = Json::parse(r.body);
    const std::string id = out["id"];
    EXPECT_EQ(r.body, "{\"id\":\"" + id + "\",\"name\":\"Awa Diallo\"}");
    // "CL-" and a hyphenated lower-case UUID.
    ASSERT_EQ(id.size(), 39u);
    EXPECT_EQ(id.substr(0, 3), "CL-");
    // The prefix takes 3 characters and the first UUID group 8, so the first hyphen is at index 3
    // + 8 = 11. The full length is 3 + 36 = 39.
    EXPECT_EQ(id[11], '-');
    EXPECT_EQ(text("SELECT phone FROM clients WHERE id='" + id + "'"), " 620 00 00 00 ");
    // An empty group that was sent is respected; the default "Régulier" applies only when the
    // field is left out, as the second customer shows.
    EXPECT_EQ(text("SELECT group_name FROM clients WHERE id='" + id + "'"), "");
    EXPECT_EQ(number("SELECT credit_limit FROM clients WHERE id='" + id + "'"), 0.0);
    EXPECT_EQ(text("SELECT status FROM clients WHERE id='" + id + "'"), "Actif");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='client' AND operation='insert' AND "
                    "entity_id='" +
                    id + "'"),
              1);

    // With only a name, the group falls back to its default and the phone is stored as NULL, not
    // as an empty string.
    auto plain = post("/api/clients", R"({"name":"Binta"})", owner);
    ASSERT_EQ(plain.status, 200);
    const std::string second = Json::parse(plain.body)["id"];
    EXPECT_EQ(text("SELECT group_name FROM clients WHERE id='" + second + "'"), "Régulier");
    EXPECT_EQ(text("SELECT COALESCE(phone,'<null>') FROM clients WHERE id='" + second + "'"), "<null>");
}

// Each case must leave customers, suppliers and the sync table without a row; this is checked once
// after the loop.
TEST_F(CustomerRoutes, RefusalsWriteNothing) {
    auto stock_keeper = member("USR-S", "Gestionnaire de stock");
    struct Case {
        const char* name;
        const char* target;
        std::string body;
        HeaderList who;
        int status;
        std::string answer;
    };
    // The stock keeper may not create customers, yet a blank name gives 400 and not 403, so the
    // name is checked before the permission. Blank covers more than ASCII: a no-break space
    // (U+00A0) and an em space (U+2003) are trimmed as well. The empty header list stands for a
    // request without a caller.
    const Case cases[] = {
        {"blank name before the permission", "/api/clients", "{\"name\":\" \\t\\u00a0\"}", stock_keeper, 400,
         "Le nom du client est requis."},
        {"no creer_vente", "/api/clients", R"({"name":"Awa"})", stock_keeper, 403,
         "Permission « creer_vente » refusée pour le rôle « Gestionnaire de stock »"},
        {"no caller", "/api/clients", R"({"name":"Awa"})", {}, 401, ""},
        {"name missing", "/api/clients", R"({"phone":"1"})", owner, 422, ""},
        {"blank supplier name", "/api/fournisseurs", "{\"name\":\"\\u2003\"}", stock_keeper, 400,
         "Le nom du fournisseur est requis."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, c.who);
        EXPECT_EQ(r.status, c.status) << r.body;
        // An empty answer means that only the status is fixed for this case.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type IN ('client','supplier')"), 0);
}

// Changing a customer's credit ceiling takes voir_rapports, which the seller lacks, although the
// same seller may edit the other fields.
TEST_F(CustomerRoutes, CeilingChangeNeedsTheReportsPermission) {
    auto seller = member("USR-V", "Vendeur");
    add_client("CL-1", "Awa");
    exec("UPDATE clients SET credit_limit=100000 WHERE id='CL-1'");
    struct Case {
        const char* name;
        std::string body;
        // Points to the seller above or to the owner of the fixture; both outlive the loop.
        HeaderList* who;
        int status;
        double stored;
    };
    // The cases build on one another, and the last column is the ceiling stored after each. From
    // 100000 to 100000.4 is a change of 0.4, which passes and is stored. From there to 100001 is
    // 0.6, which counts as a change. Leaving the field out would remove the ceiling, so it needs
    // the permission too.
    Case cases[] = {
        {"within half a unit", R"({"name":"Awa","credit_limit":100000.4})", &seller, 200, 100000.4},
        {"one unit up", R"({"name":"Awa","credit_limit":100001})", &seller, 403, 100000.4},
        {"ceiling left out clears it", R"({"name":"Awa"})", &seller, 403, 100000.4},
        {"the owner may", R"({"name":"Awa","credit_limit":90000})", &owner, 200, 90000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post("/api/clients/CL-1", c.body, *c.who);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "Permission « voir_rapports » refusée pour le rôle « Vendeur »");
        }
        EXPECT_EQ(number("SELECT credit_limit FROM clients WHERE id='CL-1'"), c.stored);
    }
    // The two accepted edits are captured, the two refused ones are not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='client'"), 2);
}

// An edit is a full replacement: what the request leaves out is reset, not kept. The customer is
// chosen by the path alone.
TEST_F(CustomerRoutes, EditReplacesEveryFieldOfThePathCustomer) {
    add_client("CL-1", "Awa");
    add_client("CL-2", "Binta");
    add_client("CL-X", "Étrangère", "C2");
    exec("UPDATE clients SET phone='1', city='Conakry', group_name='VIP' WHERE id='CL-1'");
    // The body names CL-2 on purpose. The answer must carry CL-1, and CL-2 must keep its name.
    auto r = post("/api/clients/CL-1", R"({"id":"CL-2","name":" Awa D. ","email":"a@b.gn"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"id":"CL-1","name":"Awa D."})");
    // Phone and city were not sent and become NULL, while the group falls back from "VIP" to the
    // default "Régulier".
    EXPECT_EQ(text("SELECT COALESCE(phone,'<null>') || '|' || COALESCE(city,'<null>') || '|' || group_name || '|' "
                   "|| email FROM clients WHERE id='CL-1'"),
              "<null>|<null>|Régulier|a@b.gn");
    EXPECT_EQ(text("SELECT name FROM clients WHERE id='CL-2'"), "Binta");

    // Another commerce's customer is not found: the 500 with a reference.
    auto foreign = post("/api/clients/CL-X", R"({"name":"Prise"})", owner);
    EXPECT_EQ(foreign.status, 500);
    EXPECT_NE(foreign.body.find("Référence à communiquer au support"), std::string::npos);
    EXPECT_EQ(text("SELECT name FROM clients WHERE id='CL-X'"), "Étrangère");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_id='CL-X'"), 0);
}

// A customer or supplier and its sync operation are stored together or not at all, for a creation
// as well as for an edit.
TEST_F(CustomerRoutes, FailedCaptureKeepsNoCustomer) {
    // Makes each insert into sync_operations fail. In SQLite, ABORT undoes only the failing
    // statement, so a customer row written before it disappears only when the whole transaction is
    // rolled back.
    exec("CREATE TRIGGER fail_capture BEFORE INSERT ON sync_operations BEGIN SELECT RAISE(ABORT, 'non'); END");
    auto r = post("/api/clients", R"({"name":"Awa"})", owner);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
    // The fixture inserts the supplier directly, without a sync operation, so the trigger does not
    // stop it.
    add_supplier("SUP-1", "Grossiste");
    auto s = post("/api/fournisseurs/SUP-1", R"({"name":"Autre nom"})", owner);
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(text("SELECT name FROM suppliers WHERE id='SUP-1'"), "Grossiste");
}

// The list leaves out deleted customers and those of other commerces, and the sums of each
// customer count only rows of the caller's commerce.
TEST_F(CustomerRoutes, ListShowsBalancesOfTheCommerceOnly) {
    // With no customers the answer is an empty array, not null or a missing key.
    EXPECT_EQ(get("/api/clients", owner).body, R"({"clients":[]})");
    add_client("CL-1", "awa");
    add_client("CL-2", "Binta");
    add_client("CL-3", "Cheikh");
    add_client("CL-9", "Zoé", "C2");
    exec("UPDATE clients SET status='Supprimé' WHERE id='CL-3'");
    add_credit("CR-1", "CL-2", 5000);
    // ADV-2 names the same customer but belongs to commerce C2. The expected 1500 shows that it is
    // not added, which would give 2499.
    exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) VALUES"
         " ('ADV-1','C1','CL-2',1500,'depot','2026-01-01T00:00:00+00:00'),"
         " ('ADV-2','C2','CL-2',999,'depot','2026-01-01T00:00:00+00:00')");
    auto r = get("/api/clients", owner);
    ASSERT_EQ(r.status, 200);
    Json list = Json::parse(r.body)["clients"];
    ASSERT_EQ(list.size(), 2u);
    // Byte order: capitals first.
    EXPECT_EQ(list[0]["nom"], "Binta");
    EXPECT_EQ(list[0]["encours"], 5000.0);
    EXPECT_EQ(list[0]["avance"], 1500.0);
    // This is the creation date add_credit gives the sale, so the last purchase comes from the
    // sales.
    EXPECT_EQ(list[0]["dernier_achat"], "2026-01-02T00:00:00+00:00");
    EXPECT_EQ(list[1]["nom"], "awa");
    // The text {"clients":[ is 12 characters long, so position 12 is the start of the first entry.
    // This fixes the order of its keys in the raw answer.
    EXPECT_EQ(r.body.substr(0, 60).find("{\"achats_30j\":0.0,\"avance\":"), 12u);
    // This caller has the stock keeper's role, which may manage suppliers but not see the customer
    // list.
    auto seller_only_sales = member("USR-S", "Gestionnaire de stock");
    EXPECT_EQ(get("/api/clients", seller_only_sales).status, 403);
}

// Takes one supplier through creation, edit and listing. The stock keeper may do all of this,
// while a seller is refused.
TEST_F(CustomerRoutes, SuppliersAreCreatedEditedAndListed) {
    auto keeper = member("USR-S", "Gestionnaire de stock");
    auto a = post("/api/fournisseurs", R"({"name":" Grossiste Nord ","city":" Kindia "})", keeper);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string id = Json::parse(a.body)["id"];
    EXPECT_EQ(a.body, "{\"id\":\"" + id + "\",\"name\":\"Grossiste Nord\"}");
    EXPECT_EQ(id.substr(0, 4), "SUP-");
    // Names need not be unique: a second supplier with the same name is created under its own id.
    auto twin = post("/api/fournisseurs", R"({"name":"Grossiste Nord"})", keeper);
    ASSERT_EQ(twin.status, 200);
    EXPECT_NE(Json::parse(twin.body)["id"], id);
    EXPECT_EQ(text("SELECT city || '|' || status FROM suppliers WHERE id='" + id + "'"), " Kindia |Actif");

    // As with customers, the id in the body is ignored and a field left out is cleared: the city "
    // Kindia " becomes NULL.
    auto edit = post("/api/fournisseurs/" + id, R"({"id":"SUP-autre","name":"Grossiste Sud","phone":"7"})", keeper);
    ASSERT_EQ(edit.status, 200) << edit.body;
    EXPECT_EQ(edit.body, "{\"id\":\"" + id + "\",\"name\":\"Grossiste Sud\"}");
    EXPECT_EQ(text("SELECT COALESCE(city,'<null>') || '|' || phone FROM suppliers WHERE id='" + id + "'"), "<null>|7");
    // Two creations and one edit make three operations.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='supplier'"), 3);

    add_supplier("SUP-X", "Étranger", "C2");
    EXPECT_EQ(post("/api/fournisseurs/SUP-X", R"({"name":"Pris"})", keeper).status, 500);
    EXPECT_EQ(post("/api/fournisseurs", R"({"name":"X"})", member("USR-V", "Vendeur")).status, 403);

    Json list = Json::parse(get("/api/fournisseurs", keeper).body)["fournisseurs"];
    // The edited supplier and the twin; SUP-X belongs to C2 and does not appear.
    ASSERT_EQ(list.size(), 2u);
    // The first supplier is now "Grossiste Sud", so the twin comes first by name and the edited
    // one, with phone 7, second.
    EXPECT_EQ(list[0]["nom"], "Grossiste Nord");
    EXPECT_EQ(list[0]["commandes"], 0);
    // Without any purchase the count is 0 and the date null.
    EXPECT_EQ(list[0]["dernier_achat"], nullptr);
    EXPECT_EQ(list[1]["telephone"], "7");
}

}  // namespace
}  // namespace tarveno::testing

// The credit, debt and purchase lists, the lines of a purchase, and the due
// dates of credits and debts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

// Writes credits, debts and purchases straight into the tables, then checks what the list routes
// make of them: order, limits, date filters, exact JSON and who may read. The due date routes are
// driven the other way, by a request followed by a look at the stored row and the sync queue. Rows
// of commerce C2 stand beside those of C1 to show that they are neither listed nor changed.
class PartnerViews : public PartnersRoutes {};

TEST_F(PartnerViews, CreditsWithSomethingLeftComeFirstAndStopAt300) {
    add_client("CL-1", "Awa");
    add_credit("CR-OLD", "CL-1", 100);
    add_credit("CR-PAID", "CL-1", 100, "VTE-5AK-0002");
    // The paid credit is dated after CR-NOSALE and still comes last in the list, which shows that
    // having something left outranks the date.
    exec("UPDATE customer_credits SET remaining=0, paid=100, status='Soldé', created_at='2026-03-01T00:00:00+00:00',"
         " due_date='2026-04-01' WHERE id='CR-PAID'");
    // A credit whose customer row is missing (as a pulled record can leave it).
    exec("PRAGMA foreign_keys=OFF; INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid,"
         " remaining, created_at, updated_at) VALUES ('CR-NOSALE','C1','CL-GONE',50,0,50,"
         "'2026-02-01T00:00:00+00:00','2026-02-01T00:00:00+00:00'); PRAGMA foreign_keys=ON");
    auto r = get("/api/credits", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body)["credits"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "CR-NOSALE");
    // The missing customer gives an empty name, and the credit stays in the list with its
    // client_id, so the money owed is not hidden.
    EXPECT_EQ(list[0]["client"], "");
    EXPECT_EQ(list[0]["client_id"], "CL-GONE");
    EXPECT_EQ(list[0]["ref"], "");
    EXPECT_EQ(list[1]["id"], "CR-OLD");
    EXPECT_EQ(list[1]["echeance"], nullptr);
    EXPECT_EQ(list[2]["id"], "CR-PAID");
    // dump() writes the keys in alphabetical order, because nlohmann::json keeps objects sorted.
    // The comparison therefore covers names and values but not the order the server sent.
    EXPECT_EQ(Json::parse(r.body)["credits"][2].dump(),
              R"({"client":"Awa","client_id":"CL-1","date":"2026-03-01T00:00:00+00:00","echeance":"2026-04-01",)"
              R"("id":"CR-PAID","initial":100.0,"paye":100.0,"ref":"VTE-5AK-0002","reste":0.0,"statut":"Soldé"})");

    // With CR-OLD and CR-NOSALE this makes 302 credits with something left, so the limit of 300 is
    // filled before the paid one gets its turn.
    for (int i = 0; i < 300; ++i) {
        exec("INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, remaining, created_at,"
             " updated_at) VALUES ('CR-N" +
             std::to_string(i) + "','C1','CL-1',1,0,1,'2026-05-01T00:00:00+00:00','x')");
    }
    Json full = Json::parse(get("/api/credits", owner).body)["credits"];
    ASSERT_EQ(full.size(), 300u);
    for (const Json& c : full) EXPECT_NE(c["id"], "CR-PAID");
    EXPECT_EQ(get("/api/credits", member("USR-K", "Gestionnaire de stock")).status, 403);
}

TEST_F(PartnerViews, DueDatesAreSetClearedAndRefused) {
    add_client("CL-1", "Awa");
    add_credit("CR-1", "CL-1", 100);
    add_client("CL-X", "Autre", "C2");
    add_credit("CR-X", "CL-X", 100, "VTE-5AK-0009", "C2");
    add_supplier("SUP-1", "Grossiste");
    add_debt("DEB-1", "SUP-1", 300);
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        int status;
        std::string answer;
        std::string stored;  // due date of the row afterwards
    };
    // The cases run in order on the same rows, so stored also carries over: the refused «
    // 05/07/2024 » must leave the 2026-07-05 set just before, until the blank date clears it. A
    // month or day of one digit is padded, 2026-7-5 becoming 2026-07-05.
    const Case cases[] = {
        {"date and time keep the date", "/api/credits/CR-1/echeance", R"({"due_date":" 2026-7-5T10:00:00Z "})", 200,
         R"({"ok":true})", "2026-07-05"},
        {"day first refused", "/api/credits/CR-1/echeance", R"({"due_date":"05/07/2024"})", 400,
         "Date invalide : « 05/07/2024 » (format attendu AAAA-MM-JJ).", "2026-07-05"},
        {"blank clears", "/api/credits/CR-1/echeance", R"({"due_date":"  "})", 200, R"({"ok":true})", "<null>"},
        {"other commerce", "/api/credits/CR-X/echeance", R"({"due_date":"2026-01-01"})", 400, "Crédit introuvable.",
         "<null>"},
        {"debt", "/api/dettes/DEB-1/echeance", R"({"due_date":"2026-09-30 12:00"})", 200, R"({"ok":true})",
         "2026-09-30"},
        {"unknown debt", "/api/dettes/DEB-9/echeance", R"({})", 400, "Dette introuvable.", "2026-09-30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body, owner);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        // The target picks the table, and the row read is CR-1 or DEB-1 even when the request
        // names another id; those cases show that the refusal did not spill onto it.
        const bool debt = c.target.find("dettes") != std::string::npos;
        EXPECT_EQ(text(debt ? "SELECT COALESCE(due_date,'<null>') FROM supplier_debts WHERE id='DEB-1'"
                            : "SELECT COALESCE(due_date,'<null>') FROM customer_credits WHERE id='CR-1'"),
                  c.stored);
    }
    // Three of the six requests were accepted: one date set, one cleared and the debt's. Clearing
    // is queued like setting, and refusals queue nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE operation='due_date'"), 3);
    EXPECT_EQ(text("SELECT payload FROM sync_operations WHERE operation='due_date' AND entity_type='supplier_debt'"),
              R"({"due_date":"2026-09-30","id":"DEB-1"})");
    auto seller = member("USR-V", "Vendeur");
    EXPECT_EQ(post("/api/dettes/DEB-1/echeance", "{}", seller).status, 403);
}

TEST_F(PartnerViews, DebtsAndPurchasesAreListedByTheirEffectiveDates) {
    add_supplier("SUP-1", "Grossiste");
    // PRC-1 was ordered before PRC-2 but received after it was ordered. Listing PRC-1 first,
    // newest on top, thus depends on using the reception date when there is one and the order date
    // otherwise.
    exec("INSERT INTO purchases (id, commerce_id, ref, supplier_id, state, amount, paid, remaining, ordered_at,"
         " received_at) VALUES"
         " ('PRC-1','C1','ACH-5AK-0001','SUP-1','Reçu',500,500,0,'2026-01-01T10:00:00+00:00',"
         "'2026-02-10T09:00:00+00:00'),"
         " ('PRC-2','C1','ACH-5AK-0002','SUP-1','Commandé',70,0,0,'2026-02-05T10:00:00+00:00',NULL),"
         " ('PRC-X','C2','ACH-5AK-0003','SUP-1','Commandé',70,0,0,'2026-02-05T10:00:00+00:00',NULL)");
    exec("INSERT INTO purchase_items (id, purchase_id, product_name, variant, qty, unit_name, unit_cost, line_total)"
         " VALUES ('PIT-1','PRC-1','Riz',NULL,2,'sac',250,500)");
    add_debt("DEB-1", "SUP-1", 300, std::string("PRC-1"));
    auto comptable = member("USR-C", "Comptable");
    Json debts = Json::parse(get("/api/dettes", comptable).body)["dettes"];
    ASSERT_EQ(debts.size(), 1u);
    EXPECT_EQ(debts[0].dump(),
              R"({"date":"2026-01-03T00:00:00+00:00","date_facture":null,"echeance":null,"facture":"",)"
              R"("fournisseur":"Grossiste","id":"DEB-1","initial":300.0,"paye":0.0,"ref":"ACH-5AK-0001",)"
              R"("reste":300.0,"statut":"Ouverte","supplier_id":"SUP-1"})");

    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> ids;
    };
    // The day given as « to » is included whole, since a reception at 09:00 on 2026-02-10 matches.
    // An empty « from » sets no bound, while an unreadable one yields an empty list and not an
    // error. Out of range paging is pulled back: limit 0 acts as 1 and offset -10 as 0.
    const Case cases[] = {
        {"no query", "", {"PRC-1", "PRC-2"}},
        {"reception day", "?from=2026-02-10&to=2026-02-10", {"PRC-1"}},
        {"empty from", "?from=&to=2026-02-06", {"PRC-2"}},
        {"unreadable from", "?from=demain", {}},
        {"limit 0 gives one", "?limit=0", {"PRC-1"}},
        {"negative offset", "?offset=-10&limit=5000", {"PRC-1", "PRC-2"}},
        {"second page", "?offset=1", {"PRC-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get("/api/achats" + c.query, owner);
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::string> ids;
        // The parsed answer needs a name: looping directly over Json::parse(...)["achats"] would
        // walk a reference into a temporary already destroyed before C++23.
        const Json answer = Json::parse(r.body);
        for (const Json& p : answer["achats"]) ids.push_back(p["id"]);
        EXPECT_EQ(ids, c.ids);
    }
    EXPECT_EQ(get("/api/achats?limit=", owner).status, 400);
    Json first = Json::parse(get("/api/achats", owner).body)["achats"][0];
    EXPECT_EQ(first.dump(),
              R"({"commande_le":"2026-01-01T10:00:00+00:00","date":"2026-02-10T09:00:00+00:00","etat":"Reçu",)"
              R"("fournisseur":"Grossiste","id":"PRC-1","mode":"","montant":500.0,"note":"","paye":500.0,)"
              R"("recu_le":"2026-02-10T09:00:00+00:00","ref":"ACH-5AK-0001","reste":0.0})");

    EXPECT_EQ(get("/api/achats/PRC-1/lignes", owner).body,
              R"({"lignes":[{"cout_unitaire":250.0,"declinaison":null,"produit":"Riz","qte":2.0,)"
              R"("total_ligne":500.0,"unite":"sac"}]})");
    // A purchase of another commerce reads as one without lines.
    EXPECT_EQ(get("/api/achats/PRC-X/lignes", owner).body, R"({"lignes":[]})");
    EXPECT_EQ(get("/api/dettes/DEB-9/paiements", owner).body, R"({"paiements":[]})");

    // A member with only the supplier payment right sees the debts, not the purchases.
    auto payer = member("USR-P", "Sans rôle");
    exec("INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES "
         "('MP-1','MBR-USR-P','paiement_fournisseur',1)");
    payer = session_again("USR-P", "Sans rôle");  // an override ends the sessions opened before it
    EXPECT_EQ(get("/api/dettes", payer).status, 200);
    EXPECT_EQ(get("/api/fournisseurs", payer).status, 200);
    EXPECT_EQ(get("/api/achats", payer).status, 403);
    EXPECT_EQ(get("/api/achats/PRC-1/lignes", payer).status, 403);
    auto keeper = member("USR-K", "Gestionnaire de stock");
    EXPECT_EQ(get("/api/achats", keeper).status, 200);
}

}  // namespace
}  // namespace tarveno::testing

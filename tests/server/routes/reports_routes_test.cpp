/*
 * Checks the dashboard, period report, sub-report and alert routes over HTTP against one known set
 * of rows and a frozen clock, so that exact amounts can be expected. The fixture starts the
 * server, fixes the time, loads the rows and signs in four members; each test then names a member
 * by token and reads the answer. Parsed JSON serves to compare values, while the raw body serves
 * where key order, row order or number format matters. The amounts of the tests hang together, so
 * a change to the fixture rows moves several of them at once. The last test sends edits from
 * several threads and then reads the database directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/dates.hpp"
#include "server/routes/guards.hpp"
#include "tests/core/reports/report_data.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using nlohmann::json;
using testing::HttpClient;
using testing::HttpResponse;

// Expected from the cash report and from the list of alert rules. The other refusals whose text is
// checked name the missing permission and the role instead, so the two forms are not
// interchangeable.
const char* kRefused = "Accès refusé : permission insuffisante pour cette ressource.";

// The report fixture on a server in local mode, with members signed in
// through local sessions: the owner, a guest without any permission, a guest
// who holds only transferts_tresorerie, and the owner of the other commerce.
class ReportRoutesTest : public testing::RouteTest {
  protected:
    // The clock is frozen before the rows are loaded and before any request, so today, yesterday,
    // the month and the 30-day window stay the same whenever the tests run.
    ReportRoutesTest() {
        start_server({.local = true});
        TimePoint t = *parse_time(testing::kReportNow);
        set_clock_for_tests([t] { return t; });
        server->exec(testing::report_fixture_sql());
        // Runs after the report fixture because these rows refer to commerces C1 and C2, which are
        // not created here. The conflicts are one for each commerce, so an owner's count of 1 also
        // shows that the other commerce's conflict is left out.
        server->exec(
            "INSERT INTO accounts (id, name) VALUES ('A4', 'Denis');"
            "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M4', 'A4', 'C1', 'Invité');"
            "INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES"
            " ('MP1', 'M4', 'transferts_tresorerie', 1);"
            "INSERT INTO sync_conflicts (id, commerce_id, kind) VALUES ('K1', 'C1', 'stock'), ('K9', 'C2', "
            "'stock');");
        sign_in("loc-owner", "A1", "M1", "C1", "Propriétaire");
        sign_in("loc-guest", "A3", "M3", "C1", "Invité");
        sign_in("loc-treasury", "A4", "M4", "C1", "Invité");
        sign_in("loc-other", "A9", "M9", "C2", "Propriétaire");
    }
    // The clock is set through a free function and would outlive this object. Without the reset, a
    // later test in the same process would still run at the frozen time.
    ~ReportRoutesTest() override { set_clock_for_tests({}); }

    void sign_in(const std::string& token, const std::string& account, const std::string& membership,
                 const std::string& commerce, const std::string& role) {
        // The account id is used again as the display name, and the commerce name is left empty.
        local_session(token, MemberContext{account, membership, commerce, role, account, ""});
    }
    // The members are named by their session token.
    using RouteTest::get;
    // Declaring this overload would hide those of the base class. The using-declaration above
    // keeps them reachable, and the request without a token in the dashboard test relies on that.
    HttpResponse get(const std::string& target, const std::string& token) {
        return RouteTest::get(target, testing::bearer(token));
    }
    HttpResponse post(const std::string& target, const std::string& body, const std::string& token) {
        return RouteTest::post(target, body, testing::bearer(token));
    }
    // Gives the top-level keys in the order in which the body has them. A body that is not valid
    // JSON makes the parse throw, which fails the test.
    static std::vector<std::string> keys_in_order(const std::string& body) {
        std::vector<std::string> keys;
        // The plain json type sorts its keys, so it could not show the order that was sent;
        // ordered_json keeps it.
        auto parsed = nlohmann::ordered_json::parse(body);
        for (auto& [k, v] : parsed.items()) keys.push_back(k);
        return keys;
    }
};

TEST_F(ReportRoutesTest, DashboardOfTheOwner) {
    HttpResponse r = get("/api/tableau-de-bord", "loc-owner");
    // Stops here on an error answer and prints its body, since parsing an error text below would
    // only throw.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(keys_in_order(r.body), (std::vector<std::string>{"caisses_expected",
                                                               "caisses_ouvertes",
                                                               "conflits_ouverts",
                                                               "creances",
                                                               "dettes",
                                                               "encaisse_jour",
                                                               "hier",
                                                               "jours_restants",
                                                               "mois_ca",
                                                               "mois_encaisse",
                                                               "nb_produits",
                                                               "objectif",
                                                               "peut_rapports",
                                                               "peut_tresorerie",
                                                               "premier_ticket",
                                                               "produits_sous_seuil",
                                                               "stock_surveiller",
                                                               "tendance",
                                                               "top_produits",
                                                               "tresorerie",
                                                               "valeur_stock",
                                                               "ventes_heure",
                                                               "ventes_jour_nb",
                                                               "ventes_jour_total"}));
    json d = json::parse(r.body);
    EXPECT_EQ(d["caisses_expected"], 10700.0);
    EXPECT_EQ(d["caisses_ouvertes"], 1);
    EXPECT_EQ(d["conflits_ouverts"], 1);
    EXPECT_EQ(d["creances"], 500.0);
    EXPECT_EQ(d["hier"], 2100.0);
    // The days left count today: from 10 to 31 March, both included, is 22.
    EXPECT_EQ(d["jours_restants"], 22);
    // This is 2400 + 2100 + 1000, the trading days that fall in March. The 30-day figure in
    // PeriodReport is 6300 because it also takes in a day of 800 before the month began.
    EXPECT_EQ(d["mois_ca"], 5500.0);
    EXPECT_EQ(d["mois_encaisse"], 6500.0);
    EXPECT_EQ(d["nb_produits"], 3);
    EXPECT_EQ(d["premier_ticket"], "2025-03-10T08:00:00+00:00");
    EXPECT_EQ(d["ventes_jour_nb"], 2);
    EXPECT_EQ(d["ventes_jour_total"], 1000.0);
    EXPECT_EQ(d["valeur_stock"], 10900.0);
    // The window is 30 days with today as the last entry, so days without sales have an entry too.
    EXPECT_EQ(d["tendance"].size(), 30u);
    EXPECT_EQ(d["tendance"].back(), json::parse(R"({"jour":"2025-03-10","total":1000.0})"));
    // The index is the hour of the day counted from 0, so slot 8 holds what was sold from 08:00 to
    // 08:59.
    EXPECT_EQ(d["ventes_heure"][8], 500.0);
    EXPECT_EQ(d["stock_surveiller"], json::parse(R"([{"nom":"Riz","stock":3.0,"stock_min":5.0}])"));
    EXPECT_EQ(d["top_produits"][0], json::parse(R"({"montant":3800.0,"nom":"Riz","qte":7.0})"));
    // Searched in the raw text because parsed numbers compare by value, and 1000 would equal
    // 1000.0. The closing brace also pins this key as the last one.
    EXPECT_NE(r.body.find(R"("ventes_jour_total":1000.0})"), std::string::npos);
}

// A member without permissions still gets an answer, with amounts blanked and series rescaled,
// rather than a refusal.
TEST_F(ReportRoutesTest, DashboardHidesWhatTheMemberMayNotSee) {
    json g = json::parse(get("/api/tableau-de-bord", "loc-guest").body);
    EXPECT_EQ(g["peut_rapports"], false);
    EXPECT_EQ(g["peut_tresorerie"], false);
    // These are the figures that would reveal turnover, cash or debts. The plain counts checked
    // after the loop, such as products and open tills, stay visible to the guest.
    for (const char* hidden : {"ventes_jour_total", "ventes_jour_nb", "premier_ticket", "mois_ca",
                               "mois_encaisse", "hier", "valeur_stock", "creances", "dettes", "objectif",
                               "jours_restants", "caisses_expected", "tresorerie"}) {
        SCOPED_TRACE(hidden);
        EXPECT_TRUE(g[hidden].is_null());
    }
    EXPECT_EQ(g["caisses_ouvertes"], 1);
    EXPECT_EQ(g["produits_sous_seuil"], 1);
    EXPECT_EQ(g["nb_produits"], 3);
    EXPECT_EQ(g["conflits_ouverts"], 0);  // counted for modifier_parametres only
    EXPECT_EQ(g["stock_surveiller"].size(), 1u);
    EXPECT_TRUE(g["top_produits"][0]["montant"].is_null());
    EXPECT_EQ(g["top_produits"][0]["nom"], "Riz");
    // The series in thousandths of their own maximum.
    std::vector<double> trend;
    // Drops the days without sales, so the comparison covers the four trading days, oldest first.
    for (auto& day : g["tendance"])
        if (day["total"] != 0.0) trend.push_back(day["total"]);
    // With a best day of 2400, the days 800, 2400, 2100 and 1000 become 333, 1000, 875 and 417,
    // rounded to the nearest. The guest sees the shape of the curve but not the amounts.
    EXPECT_EQ(trend, (std::vector<double>{333, 1000, 875, 417}));
    std::vector<double> received;
    for (auto& v : g["encaisse_jour"])
        if (v != 0.0) received.push_back(v);
    // This series has a maximum of its own, 3400: 800, 3400, 2100 and 1000 become 235, 1000, 618
    // and 294. They add up to 7300, which is the cash and mobile payments of PeriodReport, 4500 +
    // 2800, without the customer credit.
    EXPECT_EQ(received, (std::vector<double>{235, 1000, 618, 294}));
    // The hours are scaled by their own maximum as well. Hours 8 and 9 both reach it, so both read
    // 1000, where the owner sees 500 for hour 8.
    EXPECT_EQ(g["ventes_heure"][8], 1000.0);
    EXPECT_EQ(g["ventes_heure"][9], 1000.0);

    // The one permission transferts_tresorerie opens the cash figures and leaves the sales figures
    // hidden, so the two groups are decided separately.
    json t = json::parse(get("/api/tableau-de-bord", "loc-treasury").body);
    EXPECT_EQ(t["peut_tresorerie"], true);
    EXPECT_EQ(t["peut_rapports"], false);
    EXPECT_EQ(t["caisses_expected"], 10700.0);
    EXPECT_EQ(t["tresorerie"], 0.0);
    EXPECT_TRUE(t["mois_ca"].is_null());

    EXPECT_EQ(get("/api/tableau-de-bord").status, 401);
}

TEST_F(ReportRoutesTest, PeriodReport) {
    HttpResponse r = get("/api/rapports", "loc-owner");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_in_order(r.body),
              (std::vector<std::string>{"achats", "achats_dette", "ca", "caisse_attendue", "encaisse",
                                        "marge", "nb_ventes", "paiements", "par_categorie", "par_jour",
                                        "periode", "stock_critique_nb", "stock_valeur", "top_produits"}));
    json p = json::parse(r.body);
    // The request gave no period, so this is the default.
    EXPECT_EQ(p["periode"], "30d");
    // Turnover is net of returns: the payments below add up to 7800, and the returns listed in
    // SubReports take off 500 + 1000.
    EXPECT_EQ(p["ca"], 6300.0);
    EXPECT_EQ(p["marge"], 3500.0);
    EXPECT_EQ(p["nb_ventes"], 6);
    EXPECT_EQ(p["achats"], 5000.0);
    EXPECT_EQ(p["achats_dette"], 2000.0);
    EXPECT_EQ(p["caisse_attendue"], 10700.0);
    EXPECT_EQ(p["par_jour"].size(), 30u);
    // Matching the text checks the order of the rows as well as their values: the payment modes
    // come by falling total, 4500, 2800, 500. Their counts, 3 + 2 + 1, give the 6 sales.
    EXPECT_NE(r.body.find(R"("paiements":[{"mode":"Espèces","nombre":3,"total":4500.0},)"
                          R"({"mode":"Mobile","nombre":2,"total":2800.0},{"mode":"Crédit client","nombre":1,)"
                          R"("total":500.0}])"),
              std::string::npos);
    EXPECT_NE(r.body.find(R"("par_categorie":[{"ca":3900.0,"categorie":"Boissons"},)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("top_produits":[{"ca":3800.0,"produit":"Riz","qte":7.0},)"), std::string::npos);

    // The other commerce sees only its own rows.
    json other = json::parse(get("/api/rapports?periode=today", "loc-other").body);
    // The first commerce sold for 1000 on the same day, so a query that forgot the commerce would
    // show it here.
    EXPECT_EQ(other["ca"], 0.0);
    EXPECT_EQ(other["nb_ventes"], 1);

    struct Case {
        const char* name;
        std::string target, token;
        int status;
        std::string body;
    };
    // An empty body in a case means that only the status is compared. A custom period needs both
    // ends, in order; a missing end and an inverted range get the same message.
    const Case cases[] = {
        {"guest", "/api/rapports", "loc-guest", 403,
         "Permission « voir_rapports » refusée pour le rôle « Invité »"},
        {"custom without to", "/api/rapports?periode=custom&from=2024-05-01", "loc-owner", 400,
         "Plage de dates invalide."},
        {"custom inverted", "/api/rapports?periode=custom&from=2024-05-10&to=2024-05-01", "loc-owner", 400,
         "Plage de dates invalide."},
        {"key given twice", "/api/rapports?periode=today&periode=7d", "loc-owner", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse e = get(c.target, c.token);
        EXPECT_EQ(e.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(e.body, c.body);
        }
    }
    // The bounds are read for a custom period only, so an unreadable from does no harm beside
    // today.
    EXPECT_EQ(json::parse(get("/api/rapports?periode=today&from=xx", "loc-owner").body)["periode"], "today");
}

TEST_F(ReportRoutesTest, SubReports) {
    HttpResponse products = get("/api/rapports/produits?periode=30j", "loc-owner");
    ASSERT_EQ(products.status, 200) << products.body;
    json p = json::parse(products.body);
    // The period comes back as the caller wrote it, 30j, and is not rewritten to the 30d that the
    // default gives.
    EXPECT_EQ(p["periode"], "30j");
    ASSERT_EQ(p["produits"].size(), 3u);
    EXPECT_NE(
        products.body.find(R"({"ca":3900.0,"categorie":"Boissons","code":"H02","marge":2300.0,"produit":)"
                           R"("Huile","qte":8.0,"retours_montant":0.0,"retours_qte":0.0,"tickets":3})"),
        std::string::npos);

    HttpResponse detail = get("/api/rapports/produits/detail?produit=Riz", "loc-owner");
    ASSERT_EQ(detail.status, 200);
    json d = json::parse(detail.body);
    ASSERT_EQ(d["lignes"].size(), 3u);
    EXPECT_FALSE(d.contains("periode"));
    // Compared as parsed values, so key order plays no part. The line total is 2 x 500 = 1000: the
    // discount of 200 is shown beside it and is not taken off again.
    EXPECT_EQ(
        d["lignes"][0],
        json::parse(R"({"client":"Client comptoir","date":"2025-03-10T08:00:00+00:00","paiements":"Espèces",)"
                    R"("prix_unitaire":500.0,"qte":2.0,"ref":"V-1","remise":200.0,"statut":"Payée",)"
                    R"("total":1000.0,"unite":null,"vendeur":"Alice"})"));

    HttpResponse returns = get("/api/rapports/produits/retours?produit=Riz", "loc-owner");
    ASSERT_EQ(returns.status, 200);
    // The newest return comes first, and a return without a reason carries an empty string rather
    // than null.
    EXPECT_EQ(returns.body,
              R"({"lignes":[{"date":"2025-03-10T08:30:00+00:00","montant":500.0,"motif":"Abîmé",)"
              R"("qte":1.0,"ref":"V-4"},{"date":"2025-03-01T09:00:00+00:00","montant":1000.0,)"
              R"("motif":"","qte":2.0,"ref":"V-8"}]})");

    HttpResponse sellers = get("/api/rapports/vendeurs", "loc-owner");
    // Seller figures are before returns: 4000 + 3800 is the 7800 that was paid, not the net 6300.
    // The tickets, 3 + 3, match the 6 sales.
    EXPECT_EQ(sellers.body,
              R"({"periode":"30d","vendeurs":[{"ca":4000.0,"marge":2400.0,"tickets":3,)"
              R"("vendeur":"Bob"},{"ca":3800.0,"marge":1700.0,"tickets":3,"vendeur":"Alice"}]})");

    // 30 February passes although no such day exists, while 2024-1-05 in the loop below is refused
    // for its one-digit month. The check concerns the written form of the date, not the calendar.
    HttpResponse cash = get("/api/rapports/caisse?periode=custom&from=2024-02-30&to=2024-03-01", "loc-owner");
    ASSERT_EQ(cash.status, 200);
    // The difference is counted minus expected, 6500 - 7000 = -500, so a shortage is negative. A
    // session that is still open has none of the three amounts.
    EXPECT_EQ(cash.body,
              R"({"caisse":[{"attendu":null,"compte":null,"ecart":null,"ref":"CA-1","statut":"open",)"
              R"("vendeur":"Alice"},{"attendu":7000.0,"compte":6500.0,"ecart":-500.0,"ref":"CA-0",)"
              R"("statut":"closed","vendeur":"Bob"}],"periode":"custom"})");

    for (const char* path : {"/api/rapports/produits", "/api/rapports/produits/detail",
                             "/api/rapports/produits/retours", "/api/rapports/vendeurs"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path, "loc-guest").status, 403);
        EXPECT_EQ(get(std::string(path) + "?periode=custom&from=2024-1-05&to=2024-01-09", "loc-owner").body,
                  "Plage de dates invalide.");
    }
    HttpResponse refused = get("/api/rapports/caisse", "loc-guest");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kRefused);
}

TEST_F(ReportRoutesTest, AlertRulesAndAlerts) {
    // Sets up one cause for each rule of C1: rice is already below its minimum (3 against 5), the
    // open till is closed, and a customer credit falls due on 1 March, nine days before the frozen
    // today. The rule of C2 must not appear in what C1 reads.
    server->exec(
        "INSERT INTO alert_rules (id, commerce_id, label, type, severity, created_at) VALUES"
        " ('ARL-1', 'C1', 'Stock faible / rupture', 'stock', 'Attention', '2025-01-01 00:00:01'),"
        " ('ARL-2', 'C1', 'Aucune caisse ouverte', 'cash_closed', 'Info', '2025-01-01 00:00:02'),"
        " ('ARL-3', 'C1', 'Crédit client en retard', 'customer_credit', 'Critique', '2025-01-01 00:00:03'),"
        " ('ARL-9', 'C2', 'Stock faible / rupture', 'stock', 'Attention', '2025-01-01 00:00:01');"
        "UPDATE cash_sessions SET status='closed' WHERE id='CS1';"
        "UPDATE customer_credits SET due_date='2025-03-01' WHERE id='CC1'");
    HttpResponse rules = get("/api/alertes/regles", "loc-owner");
    ASSERT_EQ(rules.status, 200);
    // Both sides are cut to 120 bytes, which covers the first rule up to its empty trigger_config.
    EXPECT_EQ(
        rules.body.substr(0, 120),
        std::string(R"({"regles":[{"active":true,"id":"ARL-1","label":"Stock faible / rupture","severite":)"
                    R"("Attention","trigger_config":null,"type":"stock"},)")
            .substr(0, 120));
    EXPECT_EQ(get("/api/alertes/regles", "loc-guest").body, kRefused);

    HttpResponse alerts = get("/api/alertes", "loc-owner");
    ASSERT_EQ(alerts.status, 200);
    json a = json::parse(alerts.body)["alertes"];
    // One alert for each rule. They come as stock, credit, cash, which is neither the order in
    // which the rules were created nor that of their severity.
    ASSERT_EQ(a.size(), 3u);
    // An alert key is a prefix plus the id of the row concerned, here product P1. The closed-till
    // alert concerns the whole commerce, so its key, AL-NOCASH, has no id.
    EXPECT_EQ(a[0]["cle"], "AL-STK-P1");
    EXPECT_EQ(a[0]["icone"], "stock");
    EXPECT_TRUE(a[0]["montant"].is_null());
    EXPECT_EQ(a[0]["statut"], "open");
    EXPECT_EQ(a[1]["cle"], "AL-CRD-CC1");
    EXPECT_EQ(a[1]["icone"], "credits");
    EXPECT_EQ(a[2]["cle"], "AL-NOCASH");
    EXPECT_EQ(keys_in_order(a[2].dump()),
              (std::vector<std::string>{"categorie", "cle", "detail", "icone", "montant", "recommandation",
                                        "severite", "statut", "titre"}));
    // The guest sees none of them; the alert statuses need no permission.
    EXPECT_EQ(get("/api/alertes", "loc-guest").body, R"({"alertes":[]})");
    EXPECT_EQ(post("/api/alertes/AL-NOCASH/statut", R"({"statut":"hidden"})", "loc-guest").body,
              R"({"ok":true})");
    // The guest's change shows in the owner's list, so a status is shared by the commerce and not
    // kept for each member. A hidden alert stays in the list with its new status.
    EXPECT_EQ(json::parse(get("/api/alertes", "loc-owner").body)["alertes"][2]["statut"], "hidden");

    struct Case {
        const char* name;
        std::string target, body, token;
        int status;
        std::string answer;
    };
    // The cases also fix the order of the checks: a guest who sends an unknown severity gets 400,
    // not 403, so the value is checked before the permission. A missing field gives 422 and a bad
    // value 400. Statuses are matched by case, so Open is unknown.
    const Case cases[] = {
        {"unknown status", "/api/alertes/AL-NOCASH/statut", R"({"statut":"Open"})", "loc-owner", 400,
         "Statut d'alerte inconnu."},
        {"missing status", "/api/alertes/AL-NOCASH/statut", R"({})", "loc-owner", 422, ""},
        {"severity", "/api/alertes/regles/ARL-1", R"({"severity":"grave","active":true})", "loc-guest", 400,
         "Sévérité inconnue."},
        {"permission", "/api/alertes/regles/ARL-1", R"({"severity":"Info","active":true})", "loc-guest", 403,
         "Permission « modifier_parametres » refusée pour le rôle « Invité »"},
        {"configuration", "/api/alertes/regles/ARL-1",
         R"({"severity":"Info","active":false,"trigger_config":"{\"threshold\":-1}"})", "loc-owner", 400,
         "Le seuil doit être supérieur à 0."},
        {"rule of another commerce", "/api/alertes/regles/ARL-9", R"({"severity":"Info","active":true})",
         "loc-owner", 500, ""},
        {"active missing", "/api/alertes/regles/ARL-1", R"({"severity":"Info"})", "loc-owner", 422, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse e = post(c.target, c.body, c.token);
        EXPECT_EQ(e.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(e.body, c.answer);
        }
    }
    // The refused edits left the rule as it was, including the one that asked for active false
    // with a negative threshold.
    EXPECT_NE(get("/api/alertes/regles", "loc-owner").body.find(R"("active":true,"id":"ARL-1")"),
              std::string::npos);

    // The id in the body names another rule on purpose: the one in the path decides which rule is
    // edited. The trigger_config is a string that itself holds JSON, hence the escaped quotes.
    HttpResponse edit =
        post("/api/alertes/regles/ARL-1",
             R"({"id":"ARL-9","severity":"Info","active":false,"trigger_config":"{\"threshold\":4}"})",
             "loc-owner");
    EXPECT_EQ(edit.body, R"({"ok":true})");
    EXPECT_NE(get("/api/alertes/regles", "loc-owner")
                  .body.find(R"({"active":false,"id":"ARL-1","label":"Stock )"
                             R"(faible / rupture","severite":"Info",)"
                             R"("trigger_config":"{\"threshold\":4}","type":)"),
              std::string::npos);
}

// Concurrent edits of one rule: each commits with its own change record, and
// the row ends as one of them left it.
TEST_F(ReportRoutesTest, ConcurrentRuleEditsEachKeepTheirChangeRecord) {
    server->exec(
        "INSERT INTO alert_rules (id, commerce_id, label, type) VALUES ('ARL-1', 'C1', 'Stock', 'stock')");
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and no lock is needed;
    // growing the vector meanwhile would move the elements.
    std::vector<int> statuses(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            HttpClient c(server->port());
            // Thresholds run from 1 to 8. Each edit is thus recognisable in the end, and none is
            // 0, which the route refuses.
            std::string body = R"({"severity":"Info","active":true,"trigger_config":"{\"threshold\":)" +
                               std::to_string(i + 1) + R"(}"})";
            statuses[i] =
                c.post("/api/alertes/regles/ARL-1", body,
                       {{"Authorization", "Bearer loc-owner"}, {"Content-Type", "application/json"}})
                    .status;
        });
    }
    // The statuses are read after the joins, when no thread can still be writing them.
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    HttpResponse rules = get("/api/alertes/regles", "loc-owner");
    json rule = json::parse(rules.body)["regles"][0];
    std::string last = rule["trigger_config"];
    // Change records are read straight from the database, through a connection of the server's own
    // pool.
    auto lease = server->state().pool->acquire_connection();
    EXPECT_EQ(*db::query_i64(*lease, "SELECT COUNT(*) FROM sync_operations WHERE entity_id='ARL-1'"),
              kThreads);
    // The newest change record holds what the row holds.
    auto payload = db::query_text(*lease,
                                  "SELECT payload FROM sync_operations WHERE entity_id='ARL-1' ORDER BY "
                                  "rowid DESC LIMIT 1");
    // Two things are tested: that the query worked and gave a row, and that the payload in it is
    // not null. Both are dereferenced below.
    ASSERT_TRUE(payload && *payload);
    EXPECT_EQ(json::parse(**payload)["trigger_config"], last);
}

}  // namespace
}  // namespace tarveno

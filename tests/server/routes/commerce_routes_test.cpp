// The commerce profile, settings and audit routes through signed-in members
// of a local commerce.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;

// Sends requests as an owner, an administrator and a seller of one commerce, compares the answers
// mostly word for word and reads the tables to see what was stored. SetUp writes the rows through
// conn, then starts the server on the same database, then signs the three in; the order matters,
// because a sign-in needs a running server and an existing account. The tests keep using conn
// beside the server, for counts and for rows that the routes would refuse.
class CommerceRoutes : public testing::RouteTest {
  protected:
    void SetUp() override {
        create_database();
        testing::add_commerce(*conn, "COM-1", "Boutique Été");
        // The profile test expects this code and currency in its answer, and the renewal test
        // needs a known code to compare the new one with.
        ASSERT_TRUE(
            conn->exec("UPDATE commerces SET join_code='ABCD-EFGH', currency='GNF' WHERE id='COM-1'"));
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_account(*conn, "USR-A", "Binta", "87654321");
        testing::add_membership(*conn, "MBR-A", "USR-A", "COM-1", "Administrateur");
        testing::add_account(*conn, "USR-V", "Victor", "123456");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
        start_server({.db_path = path});
        owner = sign_in("USR-O", "12345678");
        admin = sign_in("USR-A", "87654321");
        seller = sign_in("USR-V", "123456");
    }

    testing::HeaderList owner, admin, seller;
};

TEST_F(CommerceRoutes, ProfileShowsTheJoinCodeOnlyToManagers) {
    auto r = get("/api/commerce", owner);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        "{\"code_commerce\":\"ABCD-EFGH\",\"couleur\":\"#d2592f\",\"cree_le\":\"2026-01-01T00:00:00+00:00\","
        "\"devise\":\"GNF\",\"email\":\"\",\"id\":\"COM-1\",\"initiales\":\"\",\"nom\":\"Boutique Été\","
        "\"nom_court\":\"\",\"telephone\":\"\",\"type\":\"\",\"ville\":\"\"}");
    // The seller gets the field with an empty string, not a body without it.
    EXPECT_EQ(Json::parse(get("/api/commerce", seller).body)["code_commerce"], "");
    EXPECT_EQ(get("/api/commerce", {}).status, 401);
}

TEST_F(CommerceRoutes, ProfileUpdateRefusalsAndSuccess) {
    struct Case {
        testing::HeaderList* who;
        std::string body;
        int status;
        std::string answer;
    };
    // The four refusals come first and must leave nothing behind. The last row is accepted: its
    // name loses the outer blanks, and " xof " is stored as XOF.
    const Case cases[] = {
        // The blank name is refused before the permission check.
        {&seller, R"({"name":"  ","currency":""})", 400, "Le nom du commerce est requis."},
        {&seller, R"({"name":"X","currency":""})", 403,
         "Permission « modifier_parametres » refusée pour le rôle « Vendeur »"},
        {&owner, R"({"name":"X","currency":"ZZZ"})", 400, "Devise non prise en charge : ZZZ."},
        {&owner, R"({"name":"X"})", 422, ""},  // the decoder's refusal: currency is required
        {&owner, R"({"name":" Boutique Awa ","currency":" xof ","phone":"  ","short_name":""})", 200,
         "{\"ok\":true}"},
    };
    for (const auto& c : cases) {
        auto r = post("/api/commerce", c.body, *c.who);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        }
    }
    auto profile = Json::parse(get("/api/commerce", owner).body);
    EXPECT_EQ(profile["nom"], "Boutique Awa");
    EXPECT_EQ(profile["devise"], "XOF");
    // A phone made of blanks is stored as NULL, while an empty short name stays an empty string.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE phone IS NULL AND short_name = ''"), 1);
    // Of the five requests only the accepted one queues a sync operation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='commerce'"), 1);
}

TEST_F(CommerceRoutes, JoinCodeRenewalDeletionAndRestore) {
    auto r = post("/api/commerce/code/regenerer", "", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string code = Json::parse(r.body)["code_commerce"];
    EXPECT_NE(code, "ABCD-EFGH");
    EXPECT_EQ(db::query_text(*conn, "SELECT join_code FROM commerces").value(), code);

    // This confirmation would not match either, since its é is not the É of the name. The answer
    // is still 403, which shows that the role is checked before the text.
    r = post("/api/commerce/supprimer", R"({"confirmation":"boutique été"})", admin);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Seul un Propriétaire peut supprimer le commerce.");
    // ASCII case is ignored, an accented letter must match exactly.
    r = post("/api/commerce/supprimer", R"({"confirmation":"BOUTIQUE éTÉ"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Confirmation incorrecte : retapez le nom ou le code du commerce.");
    // Outer blanks are dropped; what remains differs from the name only in the case of ASCII
    // letters.
    r = post("/api/commerce/supprimer", R"({"confirmation":"  BOUTIQUE Été "})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"supprime\":true}");

    // A deleted commerce answers writes with 402, even to its owner, but its profile can still be
    // read.
    r = post("/api/commerce", R"({"name":"X","currency":""})", owner);
    EXPECT_EQ(r.status, 402);
    EXPECT_EQ(r.body, "Commerce supprimé.");
    EXPECT_EQ(post("/api/parametres", R"({"key":"a","value":"1"})", owner).status, 402);
    EXPECT_EQ(get("/api/commerce", owner).status, 200);

    EXPECT_EQ(post("/api/commerce/restaurer", "", seller).body,
              "Seul un Propriétaire peut restaurer le commerce.");
    // Restoring is not stopped by the 402 that blocks the other writes. The update refused above
    // then goes through.
    r = post("/api/commerce/restaurer", "", owner);
    EXPECT_EQ(r.body, "{\"restaure\":true}");
    EXPECT_EQ(post("/api/commerce", R"({"name":"X","currency":""})", owner).status, 200);
}

TEST_F(CommerceRoutes, SettingsKeepInternalKeysAndLeaveAuditLines) {
    auto r = post("/api/parametres", R"({"key":"_cloud_state","value":"connected"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Clé de paramètre réservée (interne).");
    r = post("/api/parametres", R"({"key":"a","value":"1"})", seller);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Permission « modifier_parametres » refusée pour le rôle « Vendeur »");
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);

    // Written by SQL, as the route refuses internal keys. The list leaves the first key out and
    // shows the NULL value as an empty string.
    ASSERT_TRUE(
        conn->exec("INSERT INTO settings (key, commerce_id, value, updated_at) VALUES "
                   "('_alert_rules_seeded', 'COM-1', 'true', ''), ('vide', 'COM-1', NULL, '')"));
    EXPECT_EQ(get("/api/parametres", seller).body, "{\"reglages\":{\"vide\":\"\"}}");
    // Three writes on two keys, so a ends with the value 3. B is listed before a because capitals
    // sort first in byte order.
    for (const char* body :
         {R"({"key":"a","value":"1"})", R"({"key":"B","value":"2"})", R"({"key":"a","value":"3"})"}) {
        r = post("/api/parametres", body, owner);
        EXPECT_EQ(r.body, "{\"ok\":true}");
    }
    EXPECT_EQ(get("/api/parametres", seller).body, "{\"reglages\":{\"B\":\"2\",\"a\":\"3\",\"vide\":\"\"}}");
    // The second write of "a" replaces its first, which had not left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='setting'"), 2);

    r = get("/api/audit?action=setting", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    auto lines = Json::parse(r.body)["lignes"];
    // Each of the three accepted writes has its own line, while the sync queue counts the two of a
    // once. The refused writes and the SQL insert add none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["detail"], "Paramètre modifié : a");
    EXPECT_EQ(lines[0]["ref"], "a");
    EXPECT_EQ(lines[0]["acteur"], "Awa");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='audit'"), 3);
}

TEST_F(CommerceRoutes, AuditJournalGuardAndBounds) {
    for (int i = 0; i < 3; ++i)
        post("/api/parametres", "{\"key\":\"k" + std::to_string(i) + "\",\"value\":\"v\"}", owner);
    struct Case {
        std::string target;
        testing::HeaderList* who;
        int status;
        size_t lines;
    };
    // The journal holds three lines. A limit of 0 is raised to 1, an offset of -3 starts at the
    // first line, and an offset of 2 leaves 3 - 2 = 1. A limit that is not a number is refused,
    // not replaced.
    const Case cases[] = {
        {"/api/audit", &owner, 200, 3},
        {"/api/audit?limit=0", &owner, 200, 1},
        {"/api/audit?limit=5000&offset=-3", &owner, 200, 3},
        {"/api/audit?offset=2", &owner, 200, 1},
        {"/api/audit?from=2000-01-01&to=2000-01-02", &owner, 200, 0},
        {"/api/audit?limit=abc", &owner, 400, 0},
        {"/api/audit", &seller, 403, 0},
        {"/api/audit", nullptr, 401, 0},
    };
    testing::HeaderList nobody;
    for (const auto& c : cases) {
        auto r = get(c.target, c.who ? *c.who : nobody);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        // The refusals answer in plain text, on which the JSON parser would throw, so lines are
        // counted for a 200 only.
        if (r.status == 200) {
            EXPECT_EQ(Json::parse(r.body)["lignes"].size(), c.lines) << c.target;
        }
    }
    EXPECT_EQ(get("/api/audit", seller).body,
              "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »");
}

}  // namespace
}  // namespace tarveno

// The administration console on the real HTTP stack against the fake cloud:
// the guard and its two-factor memory, administrators, the configuration
// document, the fleet, trash/restore/purge, statistics and the journal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/db.hpp"
#include "core/base/log.hpp"
#include "server/admin/editor_config.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using json = nlohmann::json;
using testing::FakeCloud;
using testing::Fault;
using testing::HeaderList;
using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

// Factor lists the fake cloud reports for a user. An empty list means that the cloud says there is
// no factor; a user added without a list stands for a cloud that says nothing, and the guard
// treats these two cases differently.
constexpr const char* kEnrolled = R"([{"id":"f1","factor_type":"totp","status":"verified"}])";
constexpr const char* kNotEnrolled = R"([])";

// Runs requests against a web-mode server backed by a fake cloud. Each test calls `start` before
// `send`, `document` or `count`, because these read `server`. Tokens come from `auth`, answers are
// checked through `send`, and their effects are checked in the server's database or in the cloud's
// tables.
class AdminRoutesTest : public ::testing::Test {
  protected:
    // Declared ahead of the user ids because members are initialised in declaration order and the
    // initialisers below call `add_user` on it.
    FakeCloud cloud;
    std::string root = cloud.add_user("Root@Example.com", "root-pass");
    std::string other = cloud.add_user("other@example.com", "other-pass");
    std::unique_ptr<TestServer> server;
    std::vector<std::string> lines;

    void SetUp() override {
        setenv("TARVENO_PLATFORM_ADMINS", " ROOT@example.com ,, boss@example.com,", 1);
        set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override {
        // The server goes first, while the log sink and the fixture members it may still use
        // exist. The sink holds `this`, so it must be removed before the fixture is destroyed.
        server.reset();
        set_log_sink({});
        unsetenv("TARVENO_PLATFORM_ADMINS");
    }

    // With `service_key` false the cloud client has no service key, the case where administrators
    // cannot be changed and the journal is read locally. Calling it again builds the new server
    // and then drops the old one.
    void start(bool service_key = true) {
        TestServerOptions o;
        o.local = false;
        o.cloud = CloudFacts{cloud.url(), false};
        o.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, service_key));
        server = std::make_unique<TestServer>(o);
    }
    // Signs the user in at the given assurance level: `aal1` is password alone, `aal2` includes
    // the second factor. Of the two forwarded addresses, the first is the one the journal is
    // expected to record.
    HeaderList auth(const std::string& user, const std::string& aal = "aal1") {
        return {{"Authorization", "Bearer " + cloud.issue_access_token(user, aal)},
                {"x-forwarded-for", "203.0.113.7, 10.0.0.1"}};
    }
    // Opens a new client for each request, so no connection state passes between calls. The
    // content type is added together with a body; a call without a body sends neither.
    HttpResponse send(const std::string& method, const std::string& target, HeaderList headers,
                      std::optional<std::string> body = std::nullopt) {
        HttpClient c(server->port());
        HttpRequest r;
        r.method = method;
        r.target = target;
        r.headers = std::move(headers);
        if (body) {
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = *body;
        }
        return c.send(r);
    }
    // Reads the server's local copy of the configuration, not the cloud's row; tests compare the
    // two to see whether a change reached both. The lease ends on return.
    json document() {
        auto lease = server->state().pool->acquire_connection();
        return admin::load_editor_config(*lease);
    }
    // Returns the first integer of the query, so it also serves to read a column such as
    // `deleted`. A failed query and a missing or null value both give -1, which no expected count
    // equals.
    int64_t count(const std::string& sql) {
        auto lease = server->state().pool->acquire_connection();
        auto v = db::query_i64(*lease, sql);
        return (v && *v) ? **v : -1;
    }
};

TEST_F(AdminRoutesTest, GuardRefusalsAndRootAdministrators) {
    start();
    std::string stranger = cloud.add_user("stranger@example.com", "x");
    // The first three cases fail on the token and answer 401; the last has a valid token but no
    // right and answers 403. The scheme is matched with its capital, so `bearer abc` counts as no
    // token at all.
    struct Case {
        const char* name;
        HeaderList headers;
        int status;
        std::string body;
    } cases[] = {
        {"no token", {}, 401, "Jeton manquant."},
        {"scheme in lower case", {{"Authorization", "bearer abc"}}, 401, "Jeton manquant."},
        {"refused token", {{"Authorization", "Bearer a.b.c"}}, 401, "Jeton invalide ou expiré."},
        {"not an administrator", auth(stranger), 403, "Réservé à l'éditeur (admin plateforme)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = send("GET", "/api/admin/me", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // A root administrator whose address differs in letter case passes; the
    // e-mail is answered as the cloud spells it.
    HttpResponse r = send("GET", "/api/admin/me", auth(root));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"email":"Root@Example.com"})");
    // The cloud was silent about factors: one unverified-access row and one connexion row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='2fa_non_verifiee' AND detail LIKE "
                    "'%IP 203.0.113.7 · navigateur inconnu'"),
              1);
    // The total is 1 although four requests were refused before, so a refusal leaves no connexion
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='connexion'"), 1);
    // A second request within 30 minutes writes no second connexion row.
    ASSERT_EQ(send("GET", "/api/admin/me", auth(root)).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='connexion'"), 1);
    // The unverified-access row is not held back by the 30 minutes: two admitted requests without
    // a known factor give two rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='2fa_non_verifiee'"), 2);
}

TEST_F(AdminRoutesTest, HealthIsDetailedForAPlatformAdministratorInWebMode) {
    start();
    // Without a token the route still answers JSON, but leaves the detailed keys out. The same
    // request with an administrator's token, below, has them.
    json plain = json::parse(send("GET", "/api/sante", {}).body);
    EXPECT_FALSE(plain.contains("sync_unknown"));
    HttpResponse r = send("GET", "/api/sante", auth(root));
    ASSERT_EQ(r.status, 200);
    json detailed = json::parse(r.body);
    EXPECT_EQ(detailed["sync_unknown"], 0);
    EXPECT_EQ(detailed["supabase"], nullptr);  // the URL itself only in local mode
    EXPECT_EQ(detailed["cloud_configured"], true);
}

TEST_F(AdminRoutesTest, TwoFactorMemoryFollowsTheCloud) {
    start();
    // This address is in the root list set by `SetUp`, so the sole reason for a refusal is the
    // second factor.
    std::string enrolled = cloud.add_user("boss@example.com", "p", true, kEnrolled);
    // Newly reported enrolled without aal2: refused, yet remembered.
    HttpResponse r = send("GET", "/api/admin/me", auth(enrolled));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Double authentification requise : reconnectez-vous et validez le code à 6 chiffres.");
    // The refused request has still changed the document: the address is remembered, so a later
    // silence of the cloud does not lift the requirement.
    EXPECT_EQ(document()["admins_2fa"], json::array({"boss@example.com"}));
    EXPECT_EQ(send("GET", "/api/admin/me", auth(enrolled, "aal2")).status, 200);

    // Remembered and the cloud silent: the second factor is still required.
    std::string silent = cloud.add_user("silent@example.com", "p");
    {
        // The block returns the connection to the pool before the next request is sent.
        auto lease = server->state().pool->acquire_connection();
        json doc = admin::load_editor_config(*lease);
        doc["platform_admins"] = json::array({"silent@example.com"});
        // The leading blank and the capitals test that the memory is matched on a trimmed,
        // lowercased address.
        doc["admins_2fa"] = json::array({"boss@example.com", " SILENT@example.com"});
        admin::save_editor_config(*lease, doc);
    }
    EXPECT_EQ(send("GET", "/api/admin/me", auth(silent)).status, 403);
    EXPECT_EQ(send("GET", "/api/admin/me", auth(silent, "aal2")).status, 200);

    // Reported not enrolled: let in without the second factor, and forgotten.
    std::string released = cloud.add_user("root@example.com", "p", true, kNotEnrolled);
    {
        auto lease = server->state().pool->acquire_connection();
        json doc = admin::load_editor_config(*lease);
        doc["admins_2fa"].push_back("root@example.com");
        admin::save_editor_config(*lease, doc);
    }
    EXPECT_EQ(send("GET", "/api/admin/me", auth(released)).status, 200);
    EXPECT_EQ(document()["admins_2fa"], json::array({"boss@example.com", "silent@example.com"}));
    // Each change of the memory was copied to the cloud.
    ASSERT_EQ(cloud.rows("editor_config").size(), 1u);
    EXPECT_EQ(json::parse(cloud.rows("editor_config")[0])["data"]["admins_2fa"], document()["admins_2fa"]);
}

TEST_F(AdminRoutesTest, AdministratorsAreChangedInTheCloudFirst) {
    start();
    HeaderList h = auth(root);
    // An address needs both an at sign and a dot: `a@b` lacks the dot and `a.b` the at sign. The
    // root case is written with a blank and capitals to show that the comparison with the host's
    // list comes after trimming and lowercasing.
    struct Refusal {
        const char* name;
        std::string body;
        std::string answer;
    } refusals[] = {
        {"no dot", R"({"email":"a@b"})", "Adresse e-mail invalide."},
        {"no at sign", R"({"email":"a.b"})", "Adresse e-mail invalide."},
        {"blank", R"({"email":"   "})", "Adresse e-mail invalide."},
        {"root", R"({"email":" BOSS@example.com"})",
         "Cet e-mail est déjà administrateur « root » (défini par l'hébergeur)."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        HttpResponse r = send("POST", "/api/admin/admins", h, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.answer);
    }
    HttpResponse r = send("POST", "/api/admin/admins", h, R"({"email":"  New.Admin@Example.com "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ajoutes":["new.admin@example.com"],"durable":true,"ok":true})");
    EXPECT_EQ(json::parse(cloud.rows("editor_config")[0])["data"]["platform_admins"],
              json::array({"new.admin@example.com"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='admins' AND detail='Co-admin ajouté : "
                    "new.admin@example.com'"),
              1);

    // `moi` is given in lower case here, whereas `/api/admin/me` keeps the cloud's spelling. Root
    // addresses follow the order of the environment variable and are listed apart from the added
    // ones.
    r = send("GET", "/api/admin/admins", h);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"ajoutes":["new.admin@example.com"],"moi":"root@example.com","root":["root@example.com","boss@example.com"]})");

    // An address in the path is compared without regard to case, so capitals do not get a root
    // administrator past this refusal.
    r = send("DELETE", "/api/admin/admins/BOSS@example.com", h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Administrateur « root » (défini par l'hébergeur) : non retirable ici.");

    // A cloud that refuses the write: nothing changes here.
    cloud.set_fault("/rest/v1/editor_config", Fault::answer(500, "boom"));
    // `%40` is the encoded at sign; the path must be decoded before the address is looked up, or
    // the removal after the fault is cleared would not find it.
    r = send("DELETE", "/api/admin/admins/new.admin%40example.com", h);
    EXPECT_EQ(r.status, 502);
    // Only the start of the message is compared. It quotes the cloud's status and body, and the
    // run of blanks before the last word is part of the expected text.
    EXPECT_TRUE(r.body.starts_with("Impossible d'enregistrer durablement ce retrait (config éditeur push : 500 "
                                   "Internal Server Error boom). L'accès n'a PAS été                  révoqué"))
        << r.body;
    // The local list still holds the address after the refused write, so the local copy is not
    // changed ahead of the cloud. Once the fault is cleared, the same request succeeds.
    EXPECT_EQ(admin::editor_platform_admins(document()), std::vector<std::string>{"new.admin@example.com"});
    cloud.clear_faults();
    r = send("DELETE", "/api/admin/admins/new.admin%40example.com", h);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ajoutes":[],"durable":true,"ok":true})");
}

TEST_F(AdminRoutesTest, WithoutServiceKeyChangesOfAdministratorsAreRefused) {
    // The caller is a valid root administrator, so the 502 comes from the missing key and not from
    // the guard.
    start(false);
    HttpResponse r = send("POST", "/api/admin/admins", auth(root), R"({"email":"x@example.com"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("(config éditeur cloud indisponible (SUPABASE_SERVICE_ROLE_KEY absente))"),
              std::string::npos);
    // A refused change leaves no trace: the local list is empty and no `admins` row is written.
    EXPECT_TRUE(admin::editor_platform_admins(document()).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='admins'"), 0);
}

TEST_F(AdminRoutesTest, ConfigurationRoutes) {
    start();
    // The public route needs nothing and answers the local copy.
    HttpResponse r = send("GET", "/api/editeur/public", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"logo":null})");

    HeaderList h = auth(root);
    // These are valid JSON but not objects, so they pass the decoder and are refused by the route
    // with its own message.
    for (const char* body : {"[1]", "\"texte\"", "null"}) {
        SCOPED_TRACE(body);
        r = send("PUT", "/api/admin/config", h, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Configuration attendue (objet JSON).");
    }
    // No authorization header and a well-formed body give 401; the next line has the header and a
    // broken body and gives 400.
    EXPECT_EQ(send("PUT", "/api/admin/config", {}, "{}").status, 401);  // the guard after decoding
    EXPECT_EQ(send("PUT", "/api/admin/config", h, "{oops").status, 400);

    r = send("PUT", "/api/admin/config", h, R"({"zeta":{"a":1},"logo":{"url":"l.png"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"config":{"logo":{"url":"l.png"},"zeta":{"a":1}},"durable":true,"ok":true})");
    // Changes are merged by top-level key. `zeta` is not sent and stays, and `null` is stored as
    // the value of `logo` instead of removing the key.
    r = send("PUT", "/api/admin/config", h, R"({"logo":null})");
    EXPECT_EQ(r.body, R"({"config":{"logo":null,"zeta":{"a":1}},"durable":true,"ok":true})");
    EXPECT_EQ(send("GET", "/api/editeur/public", {}).body, R"({"logo":null})");
    // Two accepted changes give two rows; the refused requests above added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE action='config'"), 2);

    // A stored document that is not an object is repaired by the next change.
    cloud.clear_table("editor_config");
    // Replaced directly in the cloud, so the next read shows that the console takes the cloud's
    // document and returns even an array as it stands.
    cloud.insert_row("editor_config", R"({"id":1,"data":[1,2]})");
    r = send("GET", "/api/admin/config", h);
    EXPECT_EQ(r.body, "[1,2]");
    // The array cannot be merged into, so the change starts from an empty object. The answer holds
    // `logo` alone; `zeta` from the earlier document does not come back.
    r = send("PUT", "/api/admin/config", h, R"({"logo":"x"})");
    EXPECT_EQ(r.body, R"({"config":{"logo":"x"},"durable":true,"ok":true})");
}

TEST_F(AdminRoutesTest, FleetAndStatistics) {
    start();
    {
        auto lease = server->state().pool->acquire_connection();
        // Inserted in reverse of the expected order, so the sorted list below cannot be an
        // accident of insertion.
        testing::add_commerce(*lease, "C-B", "Boutique");
        testing::add_commerce(*lease, "C-A", "atelier");
        testing::add_account(*lease, "U1", "Awa", std::nullopt);
        testing::add_account(*lease, "U2", "Bintou", std::nullopt);
        // Bintou's membership is inserted first but Awa's is dated a month earlier, and Awa is the
        // owner expected in the answer.
        testing::add_membership(*lease, "M2", "U2", "C-A", "Propriétaire", "Actif", "2026-02-01T00:00:00+00:00");
        testing::add_membership(*lease, "M1", "U1", "C-A", "Propriétaire", "Actif", "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(db::execute(*lease, "UPDATE commerces SET deleted=1 WHERE id='C-B'"));
    }
    // Three situations are set up: C-A has a cloud member and no operation, C-B has nothing in the
    // cloud, and C-CLOUD is known to the cloud alone, with two members and an operation that
    // carries its name.
    cloud.insert_row("commerce_members", R"({"commerce_id":"C-A","user_id":"u"})");
    cloud.insert_row("commerce_members", R"({"commerce_id":"C-CLOUD","user_id":"u"})");
    cloud.insert_row("commerce_members", R"({"commerce_id":"C-CLOUD","user_id":"v"})");
    cloud.insert_row("sync_operations",
                     R"({"id":"op1","commerce_id":"C-CLOUD","entity_type":"commerce","payload":"{\"name\":\"Nuage\"}","server_received_at":"2026-12-01T10:00:00.123456+00:00"})");
    HttpResponse r = send("GET", "/api/admin/commerces", auth(root));
    ASSERT_EQ(r.status, 200) << r.body;
    json list = json::parse(r.body)["commerces"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "C-A");  // "atelier" before "Boutique": ASCII case folded
    EXPECT_EQ(list[0]["proprietaire"], "Awa");
    // The two local members are counted, not the single member row the cloud has for C-A.
    EXPECT_EQ(list[0]["nb_utilisateurs"], 2);
    // C-A is known to the cloud without an operation, so the time is `null`. For C-B, which the
    // cloud does not know, the key is absent.
    EXPECT_EQ(list[0]["derniere_synchro"], nullptr);
    EXPECT_EQ(list[1]["id"], "C-B");
    EXPECT_EQ(list[1]["supprime"], true);
    EXPECT_FALSE(list[1].contains("derniere_synchro"));
    EXPECT_EQ(list[2]["id"], "C-CLOUD");
    // There is no local row to take the name from, so it comes from the `name` inside the
    // operation's payload, and `materialise` is false.
    EXPECT_EQ(list[2]["nom"], "Nuage");
    EXPECT_EQ(list[2]["materialise"], false);
    EXPECT_EQ(list[2]["derniere_synchro"], "2026-12-01T10:00:00.123456+00:00");

    r = send("GET", "/api/admin/stats", auth(root));
    ASSERT_EQ(r.status, 200);
    // Statistics count the local database: C-A and C-B make 2, including the one in the trash, and
    // C-CLOUD is left out.
    EXPECT_EQ(r.body, R"({"commerces_total":2,"supprimes":1,"utilisateurs":2})");
}

// A commerce with ordinary data: sales with lines and returns, cash
// sessions and their handovers, products with units. Rows of C-X must go,
// rows of C-Y must stay, and no reference may dangle.
TEST_F(AdminRoutesTest, TrashRestoreAndPurgeOfACommerceWithData) {
    start();
    // Both shops get the same chain of rows, with ids that differ by the shop's suffix. Parents
    // are inserted before the rows that refer to them. References such as `VTE-1` are equal in
    // both, so a deletion matched on them would also hit C-Y.
    for (const char* c : {"C-X", "C-Y"}) {
        std::string id = c;
        server->exec("INSERT INTO commerces (id, name) VALUES ('" + id + "', 'Shop " + id + "')");
        server->exec("INSERT INTO accounts (id, name) VALUES ('A-" + id + "', 'Vendeur')");
        server->exec("INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-" + id + "', 'A-" + id +
                     "', '" + id + "', 'Propriétaire')");
        server->exec("INSERT INTO products (id, commerce_id, code, name) VALUES ('P-" + id + "', '" + id +
                     "', 'P1', 'Pain')");
        // This table is filled without a commerce id, as are the handovers, sale lines, returns
        // and return lines below. The purge has to reach such rows through their parent, and must
        // do so before the parent is gone.
        server->exec("INSERT INTO product_units (id, product_id, name) VALUES ('PU-" + id + "', 'P-" + id + "', 'pièce')");
        server->exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id) VALUES ('CS-" + id + "', '" + id +
                     "', 'CAI-1', 'A-" + id + "')");
        server->exec("INSERT INTO cash_handovers (id, cash_session_id) VALUES ('H-" + id + "', 'CS-" + id + "')");
        server->exec("INSERT INTO sales (id, commerce_id, ref, seller_id, cash_session_id) VALUES ('S-" + id +
                     "', '" + id + "', 'VTE-1', 'A-" + id + "', 'CS-" + id + "')");
        server->exec("INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, unit_price, "
                     "line_total) VALUES ('SI-" + id + "', 'S-" + id + "', 'P-" + id + "', 'P1', 'Pain', 2, 5, 10)");
        server->exec("INSERT INTO sale_returns (id, sale_id) VALUES ('R-" + id + "', 'S-" + id + "')");
        server->exec("INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES ('RI-" + id +
                     "', 'R-" + id + "', 'SI-" + id + "', 1, 5)");
    }
    HeaderList h = auth(root);
    // Clears the record of calls made so far, so that the count of password checks below starts at
    // zero.
    cloud.clear_calls();
    HttpResponse r = send("POST", "/api/admin/commerce/C-X/corbeille", h, R"({})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Mot de passe requis.");
    // A missing password is refused before the cloud is asked; the token route has not been
    // called.
    EXPECT_EQ(cloud.count("/auth/v1/token"), 0u);
    // The password is right, so the refusal comes from the commerce not being in the trash.
    r = send("POST", "/api/admin/commerce/C-X/purger", h, R"({"password":"root-pass"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Mets d'abord le commerce en corbeille (Supprimer) avant de purger.");
    r = send("POST", "/api/admin/commerce/C-X/corbeille", h, R"({"password":"wrong"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Mot de passe incorrect.");

    // Trash, restore, trash again: each writes its journal row.
    EXPECT_EQ(send("POST", "/api/admin/commerce/C-X/corbeille", h, R"({"password":"root-pass"})").body,
              R"({"ok":true})");
    EXPECT_EQ(count("SELECT deleted FROM commerces WHERE id='C-X'"), 1);
    // Restoring takes no body and hence no password, unlike trashing and purging.
    EXPECT_EQ(send("POST", "/api/admin/commerce/C-X/restaurer", h).status, 200);
    EXPECT_EQ(count("SELECT deleted FROM commerces WHERE id='C-X'"), 0);
    ASSERT_EQ(send("POST", "/api/admin/commerce/C-X/corbeille", h, R"({"password":"root-pass"})").status, 200);
    // An id without a row still answers 200.
    EXPECT_EQ(send("POST", "/api/admin/commerce/NOPE/restaurer", h).status, 200);

    // Makes the cloud refuse its part of the purge. The local purge must still go through and
    // answer 200, with `cloud` false and the reason in `cloud_erreur`.
    cloud.set_rpc("purge_commerce_editeur", [](const std::string&, const std::string&) {
        return std::pair<int, std::string>{403, "non"};
    });
    r = send("POST", "/api/admin/commerce/C-X/purger", h, R"({"password":"root-pass"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"cloud":false,"cloud_erreur":"purge_commerce_editeur : 403 Forbidden non","ok":true})");

    for (const char* table : {"commerces", "memberships", "products", "product_units", "cash_sessions",
                              "cash_handovers", "sales", "sale_items", "sale_returns", "sale_return_items"}) {
        SCOPED_TRACE(table);
        // One row of C-Y left in each table, none of C-X.
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 2);  // accounts belong to no commerce
    // SQLite's check lists one row per reference without a parent, so zero means that the purge
    // left no orphan in either shop.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE commerce_id='C-X' AND action='purge' AND detail="
                    "'PURGE DÉFINITIVE (LOCALE SEULEMENT — cloud refusé : purge_commerce_editeur : 403 Forbidden non)'"),
              1);
    // Trash, restore, trash and purge make four. The refused attempts wrote nothing, and these
    // rows outlive the commerce they name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_audit WHERE commerce_id='C-X'"), 4);
    // The mark went with the commerce: a second purge is refused.
    EXPECT_EQ(send("POST", "/api/admin/commerce/C-X/purger", h, R"({"password":"root-pass"})").status, 400);
}

// A commerce that the platform put in the trash stays there whatever its
// owner asks: only the platform's own restore brings it back. The owner's
// own deletion is still his to undo.
TEST_F(AdminRoutesTest, OnlyThePlatformRestoresACommerceItTrashed) {
    start();
    // The owner exists on both sides: a user and a membership in the cloud, and a local account
    // with the same address that is a member of the local commerce.
    std::string owner = cloud.add_user("owner@example.com", "owner-pass");
    cloud.add_member("C-X", owner, "Propriétaire");
    server->exec("INSERT INTO commerces (id, name) VALUES ('C-X', 'Shop')");
    server->exec("INSERT INTO accounts (id, name, email) VALUES ('A-X', 'Awa', 'owner@example.com')");
    server->exec("INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-X', 'A-X', 'C-X', "
                 "'Propriétaire')");
    HeaderList as_owner = {{"Authorization", "Bearer " + cloud.issue_access_token(owner)},
                           {"x-commerce-id", "C-X"},
                           {"x-forwarded-for", "198.51.100.9"}};
    // The owner confirms with the commerce's name instead of a password. Deleting and restoring
    // first shows that the later refusal depends on who trashed the commerce.
    HttpResponse r = send("POST", "/api/commerce/supprimer", as_owner, R"({"confirmation":"Shop"})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = send("POST", "/api/commerce/restaurer", as_owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT deleted FROM commerces WHERE id='C-X'"), 0);

    HeaderList h = auth(root);
    ASSERT_EQ(send("POST", "/api/admin/commerce/C-X/corbeille", h, R"({"password":"root-pass"})").status, 200);
    // Taken after the platform's trashing and before the owner's attempt, so that an equal count
    // afterwards proves the refused restore recorded no operation for synchronisation.
    const int64_t journal = count("SELECT COUNT(*) FROM sync_operations WHERE commerce_id='C-X'");
    r = send("POST", "/api/commerce/restaurer", as_owner);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body, "Ce commerce a été mis en corbeille par l'administration de la plateforme : "
                      "seule elle peut le restaurer.");
    EXPECT_EQ(count("SELECT deleted FROM commerces WHERE id='C-X'"), 1);
    // The row in `admin_trash` is what remains to mark the platform's decision; the refused
    // request must not remove it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_trash WHERE commerce_id='C-X'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE commerce_id='C-X'"), journal);

    ASSERT_EQ(send("POST", "/api/admin/commerce/C-X/restaurer", h).status, 200);
    EXPECT_EQ(count("SELECT deleted FROM commerces WHERE id='C-X'"), 0);
    // Once the platform has restored the commerce, the owner's request is accepted again, even
    // though the commerce is already active.
    r = send("POST", "/api/commerce/restaurer", as_owner);
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(AdminRoutesTest, JournalFromTheCloudElseLocalAndItsPush) {
    start(false);
    HeaderList h = auth(root);
    // Without a service key: the local table, newest first.
    HttpResponse r = send("GET", "/api/admin/audit", h);
    ASSERT_EQ(r.status, 200) << r.body;
    json rows = json::parse(r.body)["interventions"];
    // The request for the journal is itself guarded, so its connexion row and its
    // unverified-access row are in the table by the time it is read.
    ASSERT_EQ(rows.size(), 2u);  // the guard's two rows
    // Guard rows concern no commerce, and a dash stands in place of the name.
    EXPECT_EQ(rows[0]["commerce"], "-");

    // Starts over with a service key, which moves the source of the journal from the local table
    // to the cloud.
    server.reset();
    start(true);
    {
        auto lease = server->state().pool->acquire_connection();
        testing::add_commerce(*lease, "C-1", "Épicerie");
    }
    cloud.insert_row("admin_audit",
                     R"({"id":"AAU-1","at":"2026-12-01T00:00:00Z","admin_email":"x@example.com","commerce_id":"C-1","action":"corbeille","detail":"d"})");
    // An incomplete row: no time, a null address and a number where the commerce id should be
    // text. The answer gives `null` for the time and empty strings for the other two instead of
    // failing.
    cloud.insert_row("admin_audit", R"({"id":"AAU-2","admin_email":null,"commerce_id":7,"action":"a","detail":"d"})");
    r = send("GET", "/api/admin/audit", auth(root));
    ASSERT_EQ(r.status, 200) << r.body;
    rows = json::parse(r.body)["interventions"];
    // Both are the rows inserted above; the guard's rows for this request are not in the answer.
    ASSERT_EQ(rows.size(), 2u);
    // The cloud sorts a missing time first in a descending order.
    EXPECT_EQ(rows[0]["at"], nullptr);
    EXPECT_EQ(rows[0]["commerce_id"], "");
    EXPECT_EQ(rows[0]["admin"], "");
    // The cloud row holds just the id `C-1`; the name is looked up in the local commerces table.
    EXPECT_EQ(rows[1]["commerce"], "Épicerie");
}

// The check that answers a configuration change from its head refuses or
// passes and writes nothing: one change writes each journal row that any
// console request writes, once, beside its own row.
TEST_F(AdminRoutesTest, AConfigurationChangeWritesTheGuardsRowsOnce) {
    struct Case {
        const char* name;
        std::string user;
        const char* aal;
    };
    // The two cases differ in the guard's rows: a silent cloud adds an unverified-access row to
    // the connexion row, a confirmed second factor does not call for one.
    const Case cases[] = {
        {"cloud silent on the second factor", root, "aal1"},
        {"enrolled, with the second factor", cloud.add_user("boss@example.com", "p", true, kEnrolled), "aal2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal rows of one request on a fresh server, counted by action.
        auto rows_of = [&](const std::string& method, const std::string& target,
                           std::optional<std::string> body) {
            start();
            HttpResponse r = send(method, target, auth(c.user, c.aal), std::move(body));
            EXPECT_EQ(r.status, 200) << r.body;
            std::map<std::string, int64_t> rows;
            auto lease = server->state().pool->acquire_connection();
            auto st = lease->prepare("SELECT action, COUNT(*) FROM admin_audit GROUP BY action");
            while (st.step().value()) rows[st.text(0)] = st.i64(1);
            return rows;
        };
        // A plain read gives the reference set of guard rows that the change is compared with.
        auto me = rows_of("GET", "/api/admin/me", std::nullopt);
        EXPECT_EQ(me.count("connexion"), 1u);
        auto change = rows_of("PUT", "/api/admin/config", R"({"logo":"x"})");
        EXPECT_EQ(change["config"], 1);
        // With its own row taken out, the change must leave the same actions with the same counts
        // as the read. A guard row written twice would show as 2 against 1.
        change.erase("config");
        EXPECT_EQ(change, me);
    }
}

}  // namespace
}  // namespace tarveno

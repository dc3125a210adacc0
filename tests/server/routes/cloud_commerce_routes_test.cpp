// Cloud commerce creation, the relay attachment and the caller's cloud
// commerces, on the real HTTP stack against the fake cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/token.hpp"
#include "server/cloud/vault.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::bearer;
using testing::FakeCloud;
using testing::Fault;
using testing::MemoryVault;
using testing::TestServerOptions;
using json = nlohmann::json;

class CloudCommerceRoutes : public testing::RouteTest {
  protected:
    FakeCloud cloud;
    std::string marie = cloud.add_user("marie@example.com", "secret-1");
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();

    void SetUp() override { set_vault_backend_for_tests(vault); }
    void TearDown() override {
        server.reset();
        set_vault_backend_for_tests(nullptr);
    }
    void start(bool local, bool service_key = false) {
        TestServerOptions o;
        o.local = local;
        o.cloud = CloudFacts{cloud.url(), false};
        o.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, service_key));
        start_server(std::move(o));
    }
    std::optional<std::string> setting(const std::string& key, const std::string& commerce) {
        auto lease = server->state().pool->acquire_connection();
        return get_setting_value(*lease, key, commerce);
    }
    int64_t count(const std::string& sql, const std::string& id) {
        auto lease = server->state().pool->acquire_connection();
        return db::query_i64(*lease, sql, id).value().value_or(-1);
    }
    static std::string create_body(const std::string& email, const std::string& password) {
        return json{{"email", email}, {"password", password}, {"name", " Boutique Nuage "},
                    {"owner_name", "Marie"}, {"pin", "12345678"}}
            .dump();
    }
};

TEST_F(CloudCommerceRoutes, LocalCreateSignedInAndSynchronised) {
    start(true);
    server->set_sync_cycle([](AppState&, const std::string&, const std::string&) { return std::optional<std::string>{}; });
    auto r = post("/api/local/cloud/create", create_body(" marie@example.com ", "secret-1"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["cloud_pending"], false);
    EXPECT_EQ(answer["confirmation_requise"], false);
    EXPECT_EQ(answer["nom"], "Boutique Nuage");
    const std::string id = answer["commerce_id"];
    EXPECT_EQ(cloud.count("/auth/v1/signup"), 0u);
    EXPECT_EQ(setting("_cloud_email", id), "marie@example.com");
    EXPECT_TRUE(setting("_cloud_last_sync", id));
    EXPECT_FALSE(setting("_cloud_pending_email", id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id=?1 AND email='marie@example.com'",
                    answer["account_id"]),
              1);
    bool member = false;
    for (const auto& row : cloud.rows("commerce_members"))
        if (json::parse(row).value("commerce_id", "") == id) member = true;
    EXPECT_TRUE(member);
}

// The new commerce's first push takes eight seconds: the route answers
// linked without it, and the last synchronisation is stamped only once the
// cycle, gone on without the route, has ended.
TEST_F(CloudCommerceRoutes, LocalCreateOnASlowLineStampsTheLastSynchronisationWhenItsCycleEnds) {
    start(true);
    server->set_sync_cycle(sync_cycle_runner());
    cloud.set_fault("/rest/v1/sync_operations",
                    Fault::delayed(std::chrono::seconds(8))
                        .when([](const testing::RecordedCall& call) { return call.method == "POST"; })
                        .only(1));
    auto r = post("/api/local/cloud/create", create_body("marie@example.com", "secret-1"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["cloud_pending"], false);
    const std::string id = answer["commerce_id"];
    EXPECT_EQ(setting("_cloud_email", id), "marie@example.com");
    EXPECT_FALSE(setting("_cloud_last_sync", id));
    EXPECT_TRUE(testing::eventually([&] { return setting("_cloud_last_sync", id).has_value(); },
                                    std::chrono::seconds(60)));
    EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, std::chrono::seconds(60)));
}

TEST_F(CloudCommerceRoutes, LocalCreateDeferredOrAwaitingConfirmation) {
    start(true);
    // No synchronisation yet on this server: the attachment is deferred.
    auto r = post("/api/local/cloud/create", create_body("marie@example.com", "secret-1"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["cloud_pending"], true);
    EXPECT_EQ(answer["confirmation_requise"], false);
    EXPECT_EQ(setting("_cloud_pending_email", answer["commerce_id"]), "marie@example.com");

    // A session is needed now that an account exists.
    r = post("/api/local/cloud/create", create_body("marie@example.com", "secret-1"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Connectez-vous à ce poste avant de créer un commerce.");
}

TEST_F(CloudCommerceRoutes, LocalCreateUnconfirmedEmailIsNotSignedUpAgain) {
    cloud.add_user("awa@example.com", "secret-2", false);
    start(true);
    auto r = post("/api/local/cloud/create", create_body(" awa@example.com\t", "secret-2"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["cloud_pending"], true);
    EXPECT_EQ(answer["confirmation_requise"], true);
    EXPECT_EQ(cloud.count("/auth/v1/signup"), 0u);
    EXPECT_EQ(setting("_cloud_pending_email", answer["commerce_id"]), "awa@example.com");
}

TEST_F(CloudCommerceRoutes, LocalCreateSignUp) {
    start(true);
    // A new address on a cloud that asks for confirmation.
    auto r = post("/api/local/cloud/create", create_body("neuf@example.com", "secret-3"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(cloud.count("/auth/v1/signup"), 1u);
    EXPECT_EQ(json::parse(r.body)["confirmation_requise"], true);
}

TEST_F(CloudCommerceRoutes, LocalCreateRefusedSignUpWritesNothing) {
    start(true);
    struct Case {
        const char* name;
        Fault fault;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"refusal with msg", Fault::answer(422, R"({"msg":"Mot de passe trop faible"})"),
         "Compte cloud : Mot de passe trop faible"},
        {"refusal with error_description", Fault::answer(400, R"({"error_description":"non"})"),
         "Compte cloud : non"},
        {"bare refusal", Fault::answer(500, "{}"), "Compte cloud : inscription refusée"},
        {"cloud out of reach", Fault::dropped(),
         "Compte cloud : Pas de connexion Internet : le cloud est injoignable. Connectez-vous à Internet puis "
         "réessayez."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear_faults();
        cloud.set_fault("/auth/v1/signup", c.fault);
        auto r = post("/api/local/cloud/create", create_body("marie@example.com", "mauvais"));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE id<>?1", ""), 0);
    }
}

TEST_F(CloudCommerceRoutes, LocalCreateOutsideLocalMode) {
    start(false);
    auto r = post("/api/local/cloud/create", create_body("marie@example.com", "secret-1"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Mode local requis.");
}

TEST_F(CloudCommerceRoutes, CreateWithTokenAndUndoOnRegistrationFailure) {
    start(false);
    const std::string body = R"({"name":"Deuxième","owner_name":"Marie","pin":"12345678"})";
    auto r = post("/api/commerce/creer", body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Jeton manquant.");

    const std::string token = cloud.issue_access_token(marie);
    r = post("/api/commerce/creer", body, bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["nom"], "Deuxième");
    EXPECT_EQ(answer.size(), 3u);
    const std::string id = answer["commerce_id"];
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE id=?1", id), 1);
    // The token's commerces are read again: the new one is listed.
    auto mine = get("/api/mes-commerces", bearer(token));
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_NE(mine.body.find(id), std::string::npos);

    // The cloud refuses the registration: nothing of the commerce stays.
    // (The token's verification is cached: the fault meets the registration alone.)
    cloud.set_fault("/rest/v1/commerce_members", Fault::answer(500, R"({"message":"panne"})"));
    r = post("/api/commerce/creer", body, bearer(token));
    cloud.clear_faults();
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Rattachement cloud : ")) << r.body;
    EXPECT_TRUE(r.body.ends_with(" (création annulée, réessayez)")) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE id<>?1", id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE commerce_id<>?1", id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id NOT IN (SELECT account_id FROM memberships) "
                    "AND ?1 IS NOT NULL",
                    id),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules WHERE commerce_id<>?1", id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE commerce_id<>?1", id), 0);
}

TEST_F(CloudCommerceRoutes, RelayAttachment) {
    start(false);
    auto r = post("/api/commerce/rattacher", R"({"commerce_id":"C1"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Rattachement cloud non configuré sur ce serveur (service_role absent).");

    start(false, true);
    r = post("/api/commerce/rattacher", R"({"commerce_id":"C1"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Jeton manquant.");
    const std::string token = cloud.issue_access_token(marie);
    r = post("/api/commerce/rattacher", R"({"commerce_id":"  "})", bearer(token));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Commerce non précisé.");
    r = post("/api/commerce/rattacher", R"({"commerce_id":" C1 "})", bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The commerce has its first member now: another user is refused.
    const std::string other = cloud.issue_access_token(cloud.add_user("autre@example.com", "secret-4"));
    r = post("/api/commerce/rattacher", R"({"commerce_id":"C1"})", bearer(other));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Rattachement cloud : ")) << r.body;
}

TEST_F(CloudCommerceRoutes, MyCommercesAndDeletedOnes) {
    start(false);
    {
        auto lease = server->state().pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique Marie");
        testing::add_commerce(*lease, "C2", "Fermée");
        ASSERT_TRUE(lease->exec("UPDATE commerces SET deleted=1 WHERE id='C2';"
                                "UPDATE commerces SET photo_path='logo.png' WHERE id='C1';"));
    }
    for (const char* id : {"C3", "C1", "C2", "C4"}) cloud.add_member(id, marie);
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-3","commerce_id":"C3","entity_type":"commerce","entity_id":"C3",
        "operation":"upsert","payload":"{\"name\":\"Nuage\"}","created_at":"t","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
    const std::string token = cloud.issue_access_token(marie);

    auto r = get("/api/mes-commerces", bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"commerces":[{"id":"C3","logo":null,"nom":"Nuage"},)"
                      R"({"id":"C1","logo":"logo.png","nom":"Boutique Marie"},{"id":"C4","logo":null,"nom":""}]})");
    r = get("/api/mes-commerces/supprimes", bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"commerces":[{"id":"C2","nom":"Fermée"}]})");

    for (const char* path : {"/api/mes-commerces", "/api/mes-commerces/supprimes"}) {
        SCOPED_TRACE(path);
        r = get(path);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Jeton manquant.");
        r = get(path, bearer("a.b.c"));
        EXPECT_EQ(r.status, 401);
    }
    // A caller without commerces.
    const std::string lone = cloud.issue_access_token(cloud.add_user("seul@example.com", "secret-9"));
    EXPECT_EQ(get("/api/mes-commerces", bearer(lone)).body, R"({"commerces":[]})");
    EXPECT_EQ(get("/api/mes-commerces/supprimes", bearer(lone)).body, R"({"commerces":[]})");
}

}  // namespace
}  // namespace tarveno

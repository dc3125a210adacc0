// Cloud tokens and the routes of identity, remembered sessions and the cloud
// link, on the real HTTP stack against the fake cloud.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/sync/cursor.hpp"
#include "server/admin/editor_config.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/token.hpp"
#include "server/cloud/vault.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::bearer;
using testing::FakeCloud;
using testing::Fault;
using testing::HeaderList;
using testing::HttpResponse;
using testing::MemoryVault;
using testing::TestServerOptions;
using json = nlohmann::json;

class CloudRoutesTest : public testing::RouteTest {
  protected:
    FakeCloud cloud;
    std::string marie = cloud.add_user("marie@example.com", "secret-1");
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();

    void SetUp() override { set_vault_backend_for_tests(vault); }
    void TearDown() override {
        server.reset();
        set_vault_backend_for_tests(nullptr);
    }

    void start(bool local, CloudTimeouts timeouts = CloudTimeouts{}) {
        TestServerOptions o;
        o.local = local;
        o.cloud = CloudFacts{cloud.url(), false};
        o.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, false, timeouts));
        start_server(std::move(o));
        auto lease = server->state().pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique Marie");
        testing::add_account(*lease, "USR-M", "Marie", std::nullopt, std::nullopt, std::nullopt,
                             "marie@example.com");
        testing::add_membership(*lease, "MEM-M", "USR-M", "C1", "Propriétaire");
        testing::add_account(*lease, "USR-V", "Victor", std::nullopt, std::nullopt, std::nullopt,
                             "victor@example.com");
        testing::add_membership(*lease, "MEM-V", "USR-V", "C1", "Vendeur");
    }
    // A local session of the member, for the local-mode routes.
    HeaderList local_session(const std::string& account, const std::string& membership,
                             const std::string& role) {
        return RouteTest::local_session("loc-" + account,
                                        MemberContext{account, membership, "C1", role, account, "Boutique"});
    }
    std::optional<std::string> setting(const std::string& key, const std::string& commerce = "C1") {
        auto lease = server->state().pool->acquire_connection();
        return get_setting_value(*lease, key, commerce);
    }
};

// The remembered-session cookie of an answer (the device layer sets its own too).
std::optional<std::string> session_cookie(const HttpResponse& r) {
    return r.set_cookie("tarveno_refresh");
}

// A POST of a JSON body on a connection made from another loopback address:
// another client, as the server sees it.
HttpResponse post_from(uint16_t port, const std::string& source, const std::string& target,
                       const std::string& json_body, HeaderList headers = {}) {
    testing::HttpClient client(port);
    client.set_source_address(source);
    headers.emplace_back("Content-Type", "application/json");
    return client.post(target, json_body, std::move(headers));
}

// ---- cloud callers ------------------------------------------------------------------

TEST_F(CloudRoutesTest, CloudCallerIsVerifiedOnceAndChoosesItsCommerce) {
    start(false);
    cloud.add_member("C1", marie);
    std::string token = cloud.issue_access_token(marie);

    HttpResponse r = get("/api/moi", bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    EXPECT_EQ(body["id"], "USR-M");
    EXPECT_EQ(body["role"], "Propriétaire");
    EXPECT_EQ(body["permissions"].size(), 22u);
    EXPECT_EQ(body["admin_plateforme"], false);
    EXPECT_TRUE(
        r.body.starts_with(R"({"admin_plateforme":false,"id":"USR-M","nom":"Marie","permissions":[)"));

    // Within 60 seconds the cached answer serves: the cloud saw one check.
    ASSERT_EQ(get("/api/moi", bearer(token)).status, 200);
    EXPECT_EQ(cloud.count("/auth/v1/user"), 1u);
    EXPECT_EQ(cloud.count("/rest/v1/commerce_members"), 1u);

    HeaderList other = bearer(token);
    other.emplace_back("x-commerce-id", "C2");
    r = get("/api/moi", other);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Accès refusé à ce commerce.");
    HeaderList empty = bearer(token);
    empty.emplace_back("x-commerce-id", "");
    EXPECT_EQ(get("/api/moi", empty).status, 403);

    r = get("/api/moi", bearer("not-a-token"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Jeton invalide ou expiré.");

    std::string paul = cloud.add_user("paul@example.com", "secret-2");
    std::string paul_token = cloud.issue_access_token(paul);
    cloud.set_fault("/rest/v1/commerce_members", Fault::answer(500, "x"));
    r = get("/api/moi", bearer(paul_token));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Impossible de vérifier vos commerces.");
    cloud.clear_faults();
    r = get("/api/moi", bearer(paul_token));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Votre compte n'appartient à aucun commerce.");
}

TEST_F(CloudRoutesTest, TokenCacheAgesAndBounds) {
    start(false);
    cloud.add_member("C1", marie);
    AppState& state = server->state();
    std::string token = cloud.issue_access_token(marie);
    ASSERT_TRUE(verify_cloud_token(state, token));
    ASSERT_TRUE(verify_cloud_token(state, token));
    EXPECT_EQ(cloud.count("/auth/v1/user"), 1u);

    auto set_age = [&](std::chrono::milliseconds age) {
        std::lock_guard lock(state.token_cache->lock);
        state.token_cache->entries[sha256_hex(token)].verified_at = MonoClock::now() - age;
    };
    set_age(std::chrono::milliseconds(59'900));
    ASSERT_TRUE(verify_cloud_token(state, token));
    EXPECT_EQ(cloud.count("/auth/v1/user"), 1u);
    set_age(std::chrono::milliseconds(60'000));
    ASSERT_TRUE(verify_cloud_token(state, token));
    EXPECT_EQ(cloud.count("/auth/v1/user"), 2u);
    EXPECT_LT(*token_cache_age(state, token), std::chrono::seconds(1));

    // A failed verification leaves the aged entry in place.
    set_age(std::chrono::milliseconds(61'000));
    cloud.revoke_access_token(token);
    auto refused = verify_cloud_token(state, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_GE(*token_cache_age(state, token), std::chrono::seconds(61));
    forget_token_cache(state, token);
    EXPECT_FALSE(token_cache_age(state, token));

    // 4,096 young entries are cleared by the next store; 4,095 are kept.
    for (size_t keep : {size_t(4096), size_t(4095)}) {
        {
            std::lock_guard lock(state.token_cache->lock);
            state.token_cache->entries.clear();
            for (size_t i = 0; i < keep; ++i) {
                state.token_cache->entries[std::string("k") + std::to_string(i)] =
                    CachedVerification{{}, MonoClock::now()};
            }
        }
        ASSERT_TRUE(verify_cloud_token(state, cloud.issue_access_token(marie)));
        std::lock_guard lock(state.token_cache->lock);
        EXPECT_EQ(state.token_cache->entries.size(), keep == 4096 ? 1u : 4096u);
    }
}

TEST_F(CloudRoutesTest, EmptyCommerceListIsAskedAgainAfterFourSeconds) {
    start(false);
    AppState& state = server->state();
    std::string token = cloud.issue_access_token(marie);
    Headers h;
    auto r = resolve_cloud_caller(state, h, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Votre compte n'appartient à aucun commerce.");
    EXPECT_EQ(cloud.count("/auth/v1/user"), 1u);  // a fresh empty answer is not asked again

    cloud.add_member("C1", marie);
    {
        std::lock_guard lock(state.token_cache->lock);
        state.token_cache->entries[sha256_hex(token)].verified_at =
            MonoClock::now() - std::chrono::seconds(3);
    }
    EXPECT_FALSE(resolve_cloud_caller(state, h, token));
    EXPECT_EQ(cloud.count("/auth/v1/user"), 1u);
    {
        std::lock_guard lock(state.token_cache->lock);
        state.token_cache->entries[sha256_hex(token)].verified_at =
            MonoClock::now() - std::chrono::seconds(5);
    }
    auto ok = resolve_cloud_caller(state, h, token);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->commerce_id, "C1");
    EXPECT_EQ(ok->email, "marie@example.com");
    EXPECT_EQ(cloud.count("/auth/v1/user"), 2u);
}

TEST_F(CloudRoutesTest, OnDemandCycleRunsUnlessRecentAndNothingPending) {
    start(false);
    cloud.add_member("C1", marie);
    std::atomic<int> runs{0};
    std::atomic<bool> fail{true};
    server->set_sync_cycle(
        [&](AppState&, const std::string& commerce, const std::string&) -> std::optional<std::string> {
            ++runs;
            if (fail) return std::string("cloud indisponible (500)");
            return std::nullopt;
        });
    std::vector<std::string> lines;
    std::mutex lines_lock;
    set_log_sink([&](std::string_view l) {
        std::lock_guard g(lines_lock);
        lines.emplace_back(l);
    });
    std::string token = cloud.issue_access_token(marie);
    Headers h;
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));  // the failed cycle is tried again
    EXPECT_EQ(runs, 2);
    fail = false;
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));  // recent and nothing pending
    EXPECT_EQ(runs, 3);
    // A single record waiting to be pushed runs the cycle although the last
    // one is recent; a pending record of another commerce does not.
    server->exec(
        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at) "
        "VALUES ('SYN-other', 'C2', 'sale', 'V', 'insert', 't')");
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    EXPECT_EQ(runs, 3);
    server->exec(
        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at) "
        "VALUES ('SYN-1', 'C1', 'sale', 'V', 'insert', 't')");
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    EXPECT_EQ(runs, 4);
    set_log_sink({});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[synchro à la demande] C1 : cloud indisponible (500)");
}

// Records that the relay refused wait for their own slower retry: alone in
// the outbox they start no on-demand cycle, whatever their number; one
// record never refused does.
TEST_F(CloudRoutesTest, RefusedRecordsStartNoOnDemandCycle) {
    start(false);
    cloud.add_member("C1", marie);
    std::atomic<int> runs{0};
    server->set_sync_cycle([&](AppState&, const std::string&, const std::string&) -> std::optional<std::string> {
        ++runs;
        return std::nullopt;
    });
    std::vector<PendingOp> refused;
    PushResult answer;
    for (int i = 0; i < 3; ++i) {
        std::string id = "SYN-r" + std::to_string(i);
        server->exec("INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at) "
                     "VALUES ('" + id + "', 'C1', 'product', 'P', 'update', '2026-01-01T00:00:0" +
                     std::to_string(i) + "+00:00')");
        refused.push_back(PendingOp{id, "C1", "product", "P", "update", std::nullopt, std::nullopt, "t"});
        answer.rejected.push_back(RejectedOp{id, "permission insuffisante"});
    }
    {
        auto lease = server->state().pool->acquire_connection();
        record_push_result(*lease, "C1", refused, answer);
    }
    const std::string token = cloud.issue_access_token(marie);
    auto recent = [&] {
        std::lock_guard lock(server->state().sync_times->lock);
        server->state().sync_times->entries["C1"] = MonoClock::now();
    };
    recent();
    Headers h;
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    HttpResponse r = get("/api/moi", bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(runs, 0);

    server->exec(
        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at) "
        "VALUES ('SYN-new', 'C1', 'sale', 'V', 'insert', '2026-01-02T00:00:00+00:00')");
    recent();
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    EXPECT_EQ(runs, 1);
}

// The outbox that says whether anything waits to be pushed cannot be read:
// the request fails with its support reference, whatever the cycle times
// say, and no cycle runs on the strength of a guess.
TEST_F(CloudRoutesTest, UnreadablePendingCheckFailsTheRequest) {
    start(false);
    cloud.add_member("C1", marie);
    std::atomic<int> runs{0};
    server->set_sync_cycle([&](AppState&, const std::string&, const std::string&) -> std::optional<std::string> {
        ++runs;
        return std::nullopt;
    });
    std::string token = cloud.issue_access_token(marie);
    Headers h;
    ASSERT_TRUE(resolve_cloud_caller(server->state(), h, token));
    ASSERT_EQ(runs, 1);
    server->exec("ALTER TABLE sync_operations RENAME TO sync_operations_gone");
    struct Case {
        const char* name;
        std::chrono::seconds last_cycle_age;
    } cases[] = {{"recent cycle", std::chrono::seconds(0)}, {"old cycle", std::chrono::seconds(10)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(server->state().sync_times->lock);
            server->state().sync_times->entries["C1"] = MonoClock::now() - c.last_cycle_age;
        }
        auto resolved = resolve_cloud_caller(server->state(), h, token);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().status, 500);
        EXPECT_TRUE(resolved.error().message.starts_with(
            "Erreur interne du serveur. Référence à communiquer au support : "))
            << resolved.error().message;
        HttpResponse r = get("/api/moi", bearer(token));
        EXPECT_EQ(r.status, 500) << r.body;
    }
    EXPECT_EQ(runs, 1);
}

// Two requests of one commerce at the same moment: their on-demand cycles
// run one after the other, so the pending records go out once.
TEST_F(CloudRoutesTest, ConcurrentRequestsRunOneCycleAtATime) {
    start(false);
    server->set_sync_cycle(sync_cycle_runner());
    cloud.add_member("C1", marie);
    for (int i = 0; i < 5; ++i) {
        server->exec(
            "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) "
            "VALUES ('SYN-" +
            std::to_string(i) + "', 'C1', 'category', 'CAT-" + std::to_string(i) + "', 'insert', '{\"id\":\"CAT-" +
            std::to_string(i) + "\",\"name\":\"Rayon\"}', '2026-12-01T00:00:0" + std::to_string(i) +
            "+00:00')");
    }
    // The first push takes a while, so that the second request arrives meanwhile.
    cloud.set_fault("/rest/v1/sync_operations", Fault::delayed(std::chrono::milliseconds(400)).only(1));
    const std::string token = cloud.issue_access_token(marie);
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i) {
        requests.emplace_back([&] {
            auto answer = testing::http_request(server->port(), "GET", "/api/catalogue",
                                        {{"authorization", "Bearer " + token}, {"x-commerce-id", "C1"}});
            EXPECT_EQ(answer.status, 200) << answer.body;
        });
    }
    for (auto& t : requests) t.join();
    size_t pushes = 0;
    for (const auto& call : cloud.calls_to("/rest/v1/sync_operations")) pushes += call.method == "POST";
    EXPECT_EQ(pushes, 1u);
    EXPECT_EQ(cloud.rows("sync_operations").size(), 5u);
    auto lease = server->state().pool->acquire_connection();
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL").value(), 0);
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM categories WHERE commerce_id='C1'").value(), 5);
}

TEST(CloudTokenTest, JwtClaim) {
    auto b64 = [](std::string_view in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        uint32_t acc = 0;
        int bits = 0;
        for (unsigned char c : in) {
            acc = (acc << 8) | c;
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                out.push_back(t[(acc >> bits) & 63]);
            }
        }
        if (bits > 0) out.push_back(t[(acc << (6 - bits)) & 63]);
        return out;
    };
    std::string payload = b64(R"({"sub":"u-1","aal":"aal2","n":5})");
    EXPECT_EQ(jwt_claim("h." + payload + ".s", "sub"), "u-1");
    EXPECT_EQ(jwt_claim("h." + payload, "aal"), "aal2");  // one dot: the rest
    EXPECT_EQ(jwt_claim("h." + payload + "==.s", "sub"), "u-1");
    EXPECT_FALSE(jwt_claim("h." + payload + ".s", "n"));  // a number
    EXPECT_FALSE(jwt_claim("h." + payload + ".s", "missing"));
    EXPECT_FALSE(jwt_claim(payload, "sub"));  // no dot
    EXPECT_FALSE(jwt_claim("h." + b64("[1]") + ".s", "sub"));
    // "+" and "/" belong to the standard alphabet, not the URL-safe one.
    EXPECT_FALSE(jwt_claim("h.eyJzdWIiOiJ+/.s", "sub"));
}

TEST_F(CloudRoutesTest, HealthChecksTheCallersToken) {
    start(false);
    // Marie is a platform administrator through the editor configuration.
    {
        auto lease = server->state().pool->acquire_connection();
        admin::save_editor_config(*lease, json{{"platform_admins", json::array({"marie@example.com"})}});
    }
    std::string token = cloud.issue_access_token(marie);
    HttpResponse detailed = get("/api/sante", bearer(token));
    EXPECT_EQ(detailed.status, 200);
    EXPECT_NE(detailed.body.find(R"("supabase":null)"), std::string::npos) << detailed.body;
    HttpResponse plain = get("/api/sante", bearer("bad"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.find("supabase"), std::string::npos) << plain.body;
    EXPECT_NE(plain.body.find(R"("projet_cloud":"127")"), std::string::npos) << plain.body;
}

// ---- remembered cloud session ---------------------------------------------------------

TEST_F(CloudRoutesTest, RememberedSessionCookie) {
    start(false);
    std::string token = cloud.issue_access_token(marie);
    std::string rt = cloud.issue_refresh_token(marie);

    HttpResponse bad = post("/api/session/memoriser", R"({"refresh_token":"short"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Jeton de session invalide.");
    HttpResponse no_bearer = post("/api/session/memoriser", R"({"refresh_token":")" + rt + R"("})");
    EXPECT_EQ(no_bearer.status, 401);
    EXPECT_EQ(no_bearer.body, "Jeton d'accès manquant.");

    HttpResponse ok =
        post("/api/session/memoriser", R"({"refresh_token":"  )" + rt + R"(\n"})", bearer(token));
    ASSERT_EQ(ok.status, 200) << ok.body;
    json body = json::parse(ok.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["expires_in"], 3600);
    auto cookie = session_cookie(ok);
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->starts_with("tarveno_refresh=")) << *cookie;
    EXPECT_TRUE(cookie->ends_with("; HttpOnly; SameSite=Strict; Path=/api/session; Max-Age=5184000; Secure"));
    std::string fresh = cookie->substr(16, cookie->find(';') - 16);
    EXPECT_NE(fresh, rt);

    // Another account's refresh token is refused (session fixation).
    std::string paul = cloud.add_user("paul@example.com", "secret-2");
    HttpResponse fixation =
        post("/api/session/memoriser", R"({"refresh_token":")" + cloud.issue_refresh_token(paul) + R"("})",
             bearer(token));
    EXPECT_EQ(fixation.status, 403);
    EXPECT_EQ(fixation.body, "Ce jeton de session n'est pas le vôtre.");
    EXPECT_FALSE(session_cookie(fixation));

    // Restore with the remembered token: a new token in the cookie.
    HttpResponse restored = post("/api/session/restaurer", "", {{"Cookie", "tarveno_refresh=" + fresh}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(json::parse(restored.body).size(), 2u);
    auto renewed = session_cookie(restored);
    ASSERT_TRUE(renewed);
    std::string next = renewed->substr(16, renewed->find(';') - 16);

    // An unreachable cloud keeps the cookie and says so.
    cloud.set_fault("/auth/v1/token", Fault::dropped());
    HttpResponse offline = post("/api/session/restaurer", "", {{"Cookie", "tarveno_refresh=" + next}});
    EXPECT_EQ(offline.status, 502);
    EXPECT_EQ(offline.body, std::string(kNoConnectionText));
    EXPECT_FALSE(session_cookie(offline));
    cloud.clear_faults();

    // The used token is refused by the cloud: the cookie is cleared.
    HttpResponse expired = post("/api/session/restaurer", "", {{"Cookie", "tarveno_refresh=" + fresh}});
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, "Session expirée — reconnectez-vous.");
    EXPECT_EQ(session_cookie(expired),
              "tarveno_refresh=; HttpOnly; SameSite=Strict; Path=/api/session; Max-Age=0; Secure");

    HttpResponse none = post("/api/session/restaurer", "", {{"Cookie", "tarveno_refresh=a b"}});
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "Aucune session mémorisée.");
    EXPECT_FALSE(session_cookie(none));

    HttpResponse forgot = post("/api/session/oublier", "");
    EXPECT_EQ(forgot.status, 200);
    EXPECT_EQ(forgot.body, R"({"ok":true})");
}

TEST_F(CloudRoutesTest, SessionCookieHasNoSecureFlagInLocalMode) {
    start(true);
    HttpResponse forgot = post("/api/session/oublier", "");
    EXPECT_EQ(session_cookie(forgot),
              "tarveno_refresh=; HttpOnly; SameSite=Strict; Path=/api/session; Max-Age=0");
}

// ---- local mode: PIN and cloud link ----------------------------------------------------

TEST_F(CloudRoutesTest, PinProvisioningWithCloudCredentials) {
    start(true);
    auto pin_hash = [&]() {
        auto lease = server->state().pool->acquire_connection();
        return db::query_text(*lease, "SELECT pin_hash FROM accounts WHERE id='USR-M'").value();
    };
    HttpResponse r = post("/api/local/provisionner-pin",
                          R"({"email":"marie@example.com","password":"secret-1","pin":"12345"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Le code PIN doit comporter au moins 6 chiffres.");
    r = post("/api/local/provisionner-pin",
             R"({"email":"marie@example.com","password":"faux","pin":"123456"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Identifiants refusés : e-mail ou mot de passe incorrect.");
    EXPECT_FALSE(pin_hash());
    r = post("/api/local/provisionner-pin",
             R"({"email":" Marie@Example.com ","password":"secret-1","pin":" 123456 ","commerce_id":""})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"account_id":"USR-M","ok":true})");
    EXPECT_TRUE(pin_hash());
    EXPECT_EQ(cloud.calls_to("/auth/v1/token").back().body,
              R"({"email":"marie@example.com","password":"secret-1"})");

    cloud.add_user("autre@example.com", "secret-3");
    r = post("/api/local/provisionner-pin",
             R"({"email":"autre@example.com","password":"secret-3","pin":"123456"})");
    EXPECT_EQ(r.status, 403);
}

// The holder's cloud password is a guess at the local account of its e-mail:
// five wrong ones lock that account, and while it is locked the route answers
// 429 without asking the cloud (and so does the PIN sign-in).
TEST_F(CloudRoutesTest, PinProvisioningCountsWrongCloudPasswordsAgainstTheAccountsLock) {
    start(true);
    const std::string wrong = R"({"email":"Marie@example.com","password":"faux","pin":"123456"})";
    for (int i = 1; i <= 5; ++i) {
        HttpResponse r = post("/api/local/provisionner-pin", wrong);
        ASSERT_EQ(r.status, 502) << "attempt " << i << ": " << r.body;
        EXPECT_EQ(r.body, "Identifiants refusés : e-mail ou mot de passe incorrect.");
    }
    const size_t asked = cloud.count("/auth/v1/token");
    EXPECT_EQ(asked, 5u);
    HttpResponse r = post("/api/local/provisionner-pin",
                          R"({"email":"marie@example.com","password":"secret-1","pin":"123456"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.body.starts_with("Trop de tentatives. Réessayez dans ")) << r.body;
    EXPECT_EQ(cloud.count("/auth/v1/token"), asked);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id='USR-M' AND pin_hash IS NOT NULL"), 0);
    EXPECT_EQ(post("/api/local/login", R"({"account_id":"USR-M","secret":"123456"})").status, 429);

    // A cloud out of reach is no guess: it neither counts nor locks.
    cloud.set_fault("/auth/v1/token", Fault::answer(503, "{}"));
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(post("/api/local/provisionner-pin",
                       R"({"email":"victor@example.com","password":"x","pin":"123456"})")
                      .status,
                  502)
            << "attempt " << i;
    }
}

// The cloud password check of the provisioning needs no session. While the
// cloud does not answer, five checks naming the owner keep none of her
// sign-ins waiting: one of them asks the cloud, until its bound, and counts no
// guess; the others are refused at once. Checks of other accounts, from other
// clients, together hold at most two threads of the blocking pool.
TEST_F(CloudRoutesTest, ProvisioningChecksWaitingOnTheCloudKeepNoSignInWaiting) {
    // The server's other cloud calls keep their long limit.
    start(true, CloudTimeouts{std::chrono::seconds(10), std::chrono::seconds(60)});
    server->state().provisioning_cloud_bound = std::chrono::milliseconds(5000);
    {
        auto lease = server->state().pool->acquire_connection();
        ASSERT_TRUE(db::execute(*lease, "UPDATE accounts SET pin_hash=?1 WHERE id='USR-M'",
                                testing::cheap_hash("135790")));
    }
    cloud.set_fault("/auth/v1/token", Fault::delayed(std::chrono::seconds(60)));
    auto provision = [&](const std::string& email, const std::string& source = "127.0.0.1") {
        return post_from(port(), source, "/api/local/provisionner-pin",
                         R"({"email":")" + email + R"(","password":"faux","pin":"123456"})");
    };
    std::vector<int> statuses(5);
    std::atomic<int> answered{0};
    std::vector<std::thread> strangers;
    for (size_t i = 0; i < statuses.size(); ++i) {
        strangers.emplace_back([&, i] {
            statuses[i] = provision("marie@example.com").status;
            ++answered;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto wait_for = [&](const std::function<bool()>& done) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    wait_for([&] { return cloud.count("/auth/v1/token") > 0; });
    HttpResponse login = post("/api/local/login", R"({"account_id":"USR-M","secret":"135790"})");
    EXPECT_EQ(login.status, 200) << login.body;

    // Another account's check while the owner's waits on the cloud takes the
    // second place; a third account's is refused at once.
    wait_for([&] { return answered >= 4; });
    std::thread victor([&] { (void)provision("victor@example.com", "127.0.0.3"); });
    wait_for([&] { return cloud.count("/auth/v1/token") >= 2; });
    HttpResponse third = provision("autre@example.com", "127.0.0.4");
    EXPECT_EQ(third.status, 503) << third.body;
    EXPECT_EQ(third.body, "Trop de vérifications en cours. Réessayez dans quelques secondes.");
    victor.join();
    for (auto& t : strangers) t.join();

    EXPECT_EQ(cloud.count("/auth/v1/token"), 2u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 502), 1) << ::testing::PrintToString(statuses);
    for (int status : statuses) EXPECT_TRUE(status == 502 || status == 429 || status == 503) << status;
    // The time-out counted nothing.
    EXPECT_EQ(post("/api/local/login", R"({"account_id":"USR-M","secret":"135790"})").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM login_locks"), 0);
}

// A stranger at another address floods the provisioning with made-up e-mails
// from four loops, on a cloud that answers every sign-in in 300 ms and on one
// that never answers the stranger's, naming a new forwarded address in each
// request or not: he holds no more than his own share of the checks in
// flight, and the owner's provisioning with her right password goes through
// on every try.
TEST_F(CloudRoutesTest, StrangerFloodingTheProvisioningLeavesTheOwnerHerPlace) {
    auto strangers = [](const testing::RecordedCall& call) {
        return call.body.find("@inconnu.example") != std::string::npos;
    };
    struct Case {
        const char* name;
        Fault sign_in;
        bool forwarded;  // each stranger request names a new x-forwarded-for address
    };
    const Fault hang = Fault::delayed(std::chrono::seconds(60)).when(strangers);
    const std::vector<Case> cases = {
        {"every sign-in answered in 300 ms", Fault::delayed(std::chrono::milliseconds(300)), false},
        {"the stranger's sign-ins never answered", hang, false},
        {"never answered, a new forwarded address each time", hang, true},
    };
    const std::string busy = "Trop de vérifications en cours. Réessayez dans quelques secondes.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(true);
        cloud.clear_faults();
        cloud.clear_calls();
        cloud.set_fault("/auth/v1/token", c.sign_in);

        std::atomic<bool> stop{false};
        std::mutex answers_lock;
        std::vector<HttpResponse> stranger_answers;
        std::vector<std::thread> loops;
        for (int loop = 0; loop < 4; ++loop) {
            loops.emplace_back([&, loop] {
                for (int n = 0; !stop; ++n) {
                    const std::string email = fmt::format("x{}-{}@inconnu.example", loop, n);
                    HeaderList headers;
                    if (c.forwarded)
                        headers.emplace_back("x-forwarded-for", fmt::format("10.9.{}.{}", loop, n % 250));
                    HttpResponse r = post_from(
                        port(), "127.0.0.2", "/api/local/provisionner-pin",
                        R"({"email":")" + email + R"(","password":"devine","pin":"123456"})", headers);
                    {
                        std::lock_guard guard(answers_lock);
                        stranger_answers.push_back(std::move(r));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        // The owner begins once the flood reaches the cloud.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cloud.count("/auth/v1/token") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<int> owner;
        for (int i = 0; i < 3; ++i) {
            owner.push_back(post("/api/local/provisionner-pin",
                                 R"({"email":"marie@example.com","password":"secret-1","pin":"123456"})")
                                .status);
        }
        stop = true;
        for (auto& t : loops) t.join();

        EXPECT_EQ(owner, std::vector<int>(3, 200));
        // The stranger learns nothing but the cloud's refusal or the wait.
        auto odd = std::find_if(stranger_answers.begin(), stranger_answers.end(), [&](const HttpResponse& r) {
            return !(r.status == 502 || (r.status == 503 && r.body == busy));
        });
        ASSERT_FALSE(stranger_answers.empty());
        EXPECT_TRUE(odd == stranger_answers.end()) << odd->status << " " << odd->body;
    }
}

// A member demoted, suspended or removed while the PIN sign-in waits for the
// commerce's cloud refresh gets no session acting with the rights of before:
// the sign-in answers as it would now.
TEST_F(CloudRoutesTest, RightsChangedWhileTheSignInWaitsForTheCloudAreTheSessionsRights) {
    start(true);
    struct Case {
        const char* name;
        const char* change;
        int login;
        const char* role;  // the role the session acts with; none: no session
        int members;       // GET /api/membres with the answer's cookie
    };
    const Case cases[] = {
        {"demoted", "UPDATE memberships SET role='Vendeur' WHERE id='MEM-A'", 200, "Vendeur", 403},
        {"suspended", "UPDATE memberships SET mstatus='Suspendu' WHERE id='MEM-A'", 401, nullptr, 401},
        {"removed", "DELETE FROM memberships WHERE id='MEM-A'", 401, nullptr, 401},
    };
    {
        auto lease = server->state().pool->acquire_connection();
        testing::add_account(*lease, "USR-A", "Awa", "12345678");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM memberships WHERE id='MEM-A'");
        {
            auto lease = server->state().pool->acquire_connection();
            testing::add_membership(*lease, "MEM-A", "USR-A", "C1", "Administrateur");
            // A linked commerce: the sign-in refreshes its cloud session.
            save_cloud_link(*lease, "C1", "marie@example.com", "jeton-inconnu");
        }
        cloud.clear_calls();
        cloud.set_fault("/auth/v1/token", Fault::delayed(std::chrono::milliseconds(1500)).only(1));
        HttpResponse login;
        std::thread signing_in(
            [&] { login = post("/api/local/login", R"({"account_id":"USR-A","secret":"12345678"})"); });
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cloud.count("/auth/v1/token") == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exec(c.change);
        signing_in.join();
        ASSERT_EQ(cloud.count("/auth/v1/token"), 1u);

        EXPECT_EQ(login.status, c.login) << login.body;
        HeaderList who;
        if (std::string cookie = login.cookie("tarveno_local"); !cookie.empty()) who = {{"Cookie", cookie}};
        HttpResponse me = get("/api/moi", who);
        if (c.role) {
            ASSERT_EQ(me.status, 200) << me.body;
            EXPECT_EQ(json::parse(login.body)["role"], c.role);
            json body = json::parse(me.body);
            EXPECT_EQ(body["role"], c.role);
            EXPECT_EQ(body["permissions"], json({"voir_ventes", "creer_vente", "voir_devis", "creer_devis"}));
        } else {
            EXPECT_EQ(me.status, 401) << me.body;
        }
        EXPECT_EQ(get("/api/membres", who).status, c.members);
    }
}

TEST_F(CloudRoutesTest, LinkStatusResendAndDisconnect) {
    start(true);
    HeaderList owner = local_session("USR-M", "MEM-M", "Propriétaire");
    HttpResponse r = get("/api/local/cloud/status", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"connecte":false,"derniere_synchro":null,"email":null,"en_attente":0,"etat":"absent","provisioning":false})");

    {
        auto lease = server->state().pool->acquire_connection();
        set_cloud_pending_email(*lease, "C1", "new@example.com");
    }
    r = get("/api/local/cloud/status", owner);
    EXPECT_EQ(
        r.body,
        R"({"connecte":false,"derniere_synchro":null,"email":"new@example.com","en_attente":0,"etat":"pending","provisioning":true})");

    r = post("/api/local/cloud/renvoyer-confirmation", R"({"email":"   "})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"email":"new@example.com","envoye":true})");
    auto call = cloud.calls_to("/auth/v1/resend").back();
    EXPECT_EQ(call.body, R"({"email":"new@example.com","type":"signup"})");
    EXPECT_FALSE(call.header("authorization"));
    cloud.set_fault("/auth/v1/resend", Fault::answer(429, "lent"));
    r = post("/api/local/cloud/renvoyer-confirmation", "{}", owner);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Renvoi impossible (429 Too Many Requests). lent");

    {
        auto lease = server->state().pool->acquire_connection();
        save_cloud_link(*lease, "C1", "marie@example.com", "rt-stored");
        set_cloud_last_sync(*lease, "C1");
    }
    r = get("/api/local/cloud/status", owner);
    json status = json::parse(r.body);
    EXPECT_EQ(status["connecte"], true);
    EXPECT_EQ(status["email"], "marie@example.com");
    EXPECT_EQ(status["etat"], "connected");

    HeaderList seller = local_session("USR-V", "MEM-V", "Vendeur");
    r = post("/api/local/cloud/disconnect", "{}", seller);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(setting("_cloud_email"));
    EXPECT_EQ(vault->entries.size(), 1u);

    r = post("/api/local/cloud/disconnect", "{}", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"connecte":false})");
    EXPECT_TRUE(vault->entries.empty());
    // The link is gone; the unsent change records (the audit line's among them) still count.
    r = get("/api/local/cloud/status", owner);
    int64_t pending = 0;
    {
        auto lease = server->state().pool->acquire_connection();
        pending = db::query_i64(*lease,
                                "SELECT COUNT(*) FROM sync_operations WHERE commerce_id='C1' AND "
                                "synced_at IS NULL")
                      .value()
                      .value_or(0);
    }
    EXPECT_EQ(r.body, R"({"connecte":false,"derniere_synchro":null,"email":null,"en_attente":)" +
                          std::to_string(pending) + R"(,"etat":"absent","provisioning":false})");
    auto lease = server->state().pool->acquire_connection();
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM audit_log WHERE action='cloud_disconnect'").value(),
              1);
}

TEST_F(CloudRoutesTest, LocalOnlyRoutesAnswer404InWebMode) {
    start(false);
    EXPECT_EQ(get("/api/local/cloud/status").body, "Synchro locale désactivée.");
    EXPECT_EQ(post("/api/local/cloud/disconnect", "{}").body, "Synchro locale désactivée.");
    EXPECT_EQ(post("/api/local/cloud/renvoyer-confirmation", "{}").body, "Mode local requis.");
    HttpResponse attach = post("/api/local/cloud/attach", R"({"email":"a","password":"b","code":"c"})");
    EXPECT_EQ(attach.status, 404);
    EXPECT_EQ(attach.body, "Synchro locale désactivée.");
    EXPECT_EQ(post("/api/local/provisionner-pin", R"({"email":"a","password":"b","pin":"123456"})").body,
              "Auth locale désactivée.");
    EXPECT_EQ(cloud.calls().size(), 0u);
}

TEST_F(CloudRoutesTest, AttachByJoinCode) {
    start(true);
    cloud.add_member("C7", marie);
    cloud.add_member("C9", marie);
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-7","commerce_id":"C7","entity_type":"commerce","entity_id":"C7",
        "operation":"upsert","payload":"{\"join_code\":\"ZZZ999\"}","created_at":"t","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-9","commerce_id":"C9","entity_type":"commerce","entity_id":"C9",
        "operation":"upsert","payload":"{\"join_code\":\"ABC123\"}","created_at":"t","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
    const std::string body = R"({"email":" marie@example.com ","password":"secret-1","code":" abc123 "})";

    HttpResponse r = post("/api/local/cloud/attach", body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Téléchargement du commerce : synchronisation indisponible sur ce serveur");
    EXPECT_FALSE(setting("_cloud_email", "C9"));

    server->set_sync_cycle([](AppState& state, const std::string& commerce, const std::string&) {
        auto lease = state.pool->acquire_connection();
        testing::add_commerce(*lease, commerce, "Boutique Neuf");
        return std::optional<std::string>{};
    });
    r = post("/api/local/cloud/attach", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"attache":true,"commerce_id":"C9","nom":"Boutique Neuf"})");
    EXPECT_EQ(setting("_cloud_email", "C9"), "marie@example.com");
    EXPECT_EQ(setting("_cloud_state", "C9"), "connected");
    EXPECT_EQ(setting("_cloud_refresh_token", "C9"), "__vault__");
    auto lease = server->state().pool->acquire_connection();
    EXPECT_EQ(db::query_text(*lease, "SELECT detail FROM audit_log WHERE action='cloud_attach'").value(),
              "Rattachement d'un appareil au commerce « Boutique Neuf »");
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM sync_operations WHERE entity_type='audit'").value(),
              1);
    auto lookups = cloud.calls_to("/rest/v1/sync_operations");
    ASSERT_FALSE(lookups.empty());
    EXPECT_EQ(lookups.back().query,
              "commerce_id=eq.C9&entity_type=eq.commerce&order=server_received_at.desc&limit=1");

    r = post("/api/local/cloud/attach",
             R"({"email":"marie@example.com","password":"secret-1","code":"NOPE"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Code commerce incorrect (ou ce compte n'a pas accès à ce commerce).");
    r = post("/api/local/cloud/attach", R"({"email":"marie@example.com","password":"secret-1","code":"  "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Code commerce requis.");
}

TEST_F(CloudRoutesTest, AttachDownloadsTheCommerceThroughTheCycle) {
    start(true);
    server->set_sync_cycle(sync_cycle_runner());
    cloud.add_member("C9", marie);
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-1","commerce_id":"C9","entity_type":"commerce","entity_id":"C9",
        "operation":"upsert","payload":"{\"id\":\"C9\",\"name\":\"Boutique Neuf\",\"currency\":\"GNF\",\"join_code\":\"ABC123\",\"created_at\":\"2026-01-01T00:00:00+00:00\",\"updated_at\":\"2026-01-01T00:00:00+00:00\"}",
        "origin_device":null,"created_at":"2026-01-01T00:00:00+00:00","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-2","commerce_id":"C9","entity_type":"category","entity_id":"CAT-1",
        "operation":"insert","payload":"{\"id\":\"CAT-1\",\"name\":\"Boissons\"}",
        "origin_device":null,"created_at":"2026-01-01T00:00:01+00:00","server_received_at":"2026-01-01T00:00:01.000001+00:00"})");
    HttpResponse r = post("/api/local/cloud/attach",
                          R"({"email":"marie@example.com","password":"secret-1","code":"ABC123"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"attache":true,"commerce_id":"C9","nom":"Boutique Neuf"})");
    auto lease = server->state().pool->acquire_connection();
    EXPECT_EQ(db::query_text(*lease, "SELECT name FROM categories WHERE commerce_id='C9'").value(), "Boissons");
    EXPECT_EQ(sync::read_pull_cursor(*lease, "C9").value_or(""), "2026-01-01T00:00:01.000001+00:00|SYN-2");
    EXPECT_TRUE(get_setting_value(*lease, "_cloud_last_sync", "C9"));
}

TEST_F(CloudRoutesTest, FinishAttachAfterConfirmation) {
    start(true);
    HeaderList owner = local_session("USR-M", "MEM-M", "Propriétaire");
    HttpResponse r = post("/api/local/cloud/finish", R"({"password":"secret-9"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Aucun rattachement cloud en attente pour ce commerce.");

    cloud.add_user("new@example.com", "secret-9", /*confirmed=*/false);
    {
        auto lease = server->state().pool->acquire_connection();
        set_cloud_pending_email(*lease, "C1", "new@example.com");
    }
    r = post("/api/local/cloud/finish", R"({"password":"secret-9"})", owner);
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(r.body.ends_with(" Sans e-mail reçu : « Renvoyer l'e-mail de confirmation ».")) << r.body;

    // A wrong password leads to a sign-up, which gives no session for a known address.
    r = post("/api/local/cloud/finish", R"({"password":"autre-1"})", owner);
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(r.body.starts_with("Un e-mail de confirmation a été envoyé à new@example.com : ")) << r.body;

    cloud.confirm_user("new@example.com");
    server->set_sync_cycle(
        [](AppState&, const std::string&, const std::string&) { return std::optional<std::string>{}; });
    r = post("/api/local/cloud/finish", R"({"password":"secret-9"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"connecte":true,"email":"new@example.com"})");
    EXPECT_EQ(setting("_cloud_state"), "connected");
    EXPECT_FALSE(setting("_cloud_pending_email"));
    EXPECT_EQ(setting("_cloud_email"), "new@example.com");
    // Registered as a member of the commerce in the cloud.
    auto joined = cloud.calls_to("/rest/v1/commerce_members").back();
    EXPECT_EQ(joined.method, "POST");
    EXPECT_EQ(joined.body, R"({"commerce_id":"C1"})");
}

}  // namespace
}  // namespace tarveno

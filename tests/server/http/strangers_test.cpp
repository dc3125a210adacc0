// What a client that nobody named can hold of the server: requests that no
// route takes are answered from their head, bodies of strangers share a small
// part of the body budget while members' bodies go through, heads that
// trickle are cut off, and unfinished requests are dropped, oldest first,
// when what they hold reaches the server's bound.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/dates.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/image_data.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

Response body_size(AppState&, const Request& req) {
    return Response::text(200, std::to_string(req.body.size()));
}

// The head of a request announcing `length` bytes of body, and extra fields.
std::string head_of(const std::string& method, const std::string& target, size_t length,
                    const std::string& fields = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + fields +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Connections that each sent a head and stay silent.
std::vector<std::unique_ptr<HttpClient>> silent_heads(uint16_t port, size_t count, const std::string& head) {
    std::vector<std::unique_ptr<HttpClient>> held;
    for (size_t i = 0; i < count; ++i) {
        auto c = std::make_unique<HttpClient>(port);
        EXPECT_TRUE(c->write_raw(head));
        held.push_back(std::move(c));
    }
    return held;
}

// A server in web mode over the fake cloud, holding the relay's commerce and
// members, each with a cloud token.
class WebServer : public ::testing::Test {
  protected:
    testing::FakeCloud cloud;
    std::map<std::string, std::string> tokens;
    std::unique_ptr<TestServer> server;

    void start(GuardLimits limits) {
        for (const auto& m : testing::kRelayMembers) {
            std::string user = cloud.add_user(m.email, "motdepasse");
            cloud.add_member(testing::kRelayCommerce, user, m.role);
            tokens[m.id] = cloud.issue_access_token(user);
        }
        TestServerOptions web;
        web.local = false;
        web.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, true));
        web.cloud.base_url = cloud.url();
        web.limits = limits;
        server = std::make_unique<TestServer>(std::move(web));
        auto lease = server->state().pool->acquire_connection();
        testing::seed_relay_members(*lease);
    }
};

// Heads that announce a body to a path and method that no route takes hold
// nothing: the push of a member's photo of 1 MiB still finds its room.
TEST_F(WebServer, AMembersPushGoesThroughStrangersHeadsThatNoRouteTakes) {
    GuardLimits limits;
    // Short, so that a push left waiting shows at once.
    limits.normal_timeout = std::chrono::seconds(10);
    start(limits);
    auto strangers = silent_heads(server->port(), 320, head_of("POST", "/api/local/sauvegarde", 262'144));

    const std::string id = "PRD-PHOTO";
    nlohmann::json payload = {{"id", id},   {"code", "PH1"},
                              {"name", "Pagne"},
                              {"price", 500},
                              {"cost", 300},
                              {"photo_path", testing::png_url_of_size(1'000'000)},
                              {"updated_at", now_rfc3339()}};
    nlohmann::json op = {{"id", "SYN-PHOTO"},      {"commerce_id", testing::kRelayCommerce},
                         {"entity_type", "product"}, {"entity_id", id},
                         {"operation", "insert"},    {"payload", payload.dump()},
                         {"origin_device", "dev-autre"}, {"created_at", now_rfc3339()}};
    const std::string body = nlohmann::json{{"ops", nlohmann::json::array({op})}}.dump();
    ASSERT_GT(body.size(), 1'000'000u);
    HttpResponse pushed = testing::post_json(server->port(), "/api/sync/push", body,
                                             {{"Authorization", "Bearer " + tokens.at("MEM-OWN")}});
    EXPECT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_TRUE(testing::accepted(nlohmann::json::parse(pushed.body, nullptr, false), "SYN-PHOTO")) << pushed.body;
}

// The editor's configuration is sent by a platform administrator only:
// anyone else is answered from the head, the body of 6 MiB never waited for.
TEST_F(WebServer, TheEditorsConfigurationChecksItsSenderOnTheHead) {
    GuardLimits limits;
    limits.normal_timeout = std::chrono::seconds(10);
    start(limits);
    struct Case {
        const char* name;
        std::string fields;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no token", "", 401, "Jeton manquant."},
        {"a member who is no administrator", "Authorization: Bearer " + tokens.at("MEM-OWN") + "\r\n", 403,
         "Réservé à l'éditeur (admin plateforme)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(server->port());
        ASSERT_TRUE(client.write_raw(head_of("PUT", "/api/admin/config", 6'000'000, c.fields)));
        HttpResponse r = client.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// A request that no route takes is answered from its head, its body never
// waited for, and its connection then closes.
TEST(Strangers, ARequestThatNoRouteTakesIsAnsweredWithItsBodyUnread) {
    TestServerOptions o;
    o.local = true;
    o.limits.normal_timeout = std::chrono::seconds(5);
    TestServer server(o);
    struct Case {
        std::string method, target;
        int status;
    };
    const Case cases[] = {
        {"POST", "/api/nulle-part", 404},
        {"POST", "/api/sante", 405},
        {"PUT", "/api/local/sauvegarde", 405},
        {"POST", "/hors-api", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpClient client(server.port());
        client.set_read_timeout(60);
        ASSERT_TRUE(client.write_raw(head_of(c.method, c.target, 100'000)));
        HttpResponse r = client.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("connection"), "close");
    }
}

// Strangers' bodies share an eighth of the budget, whatever their size, and
// never the reserve of the mid-sized bodies: a member's body goes through
// while they wait, and a stranger's own body is still served in its turn.
TEST(Strangers, StrangersShareAnEighthOfTheBudgetWhileAMembersBodyGoesThrough) {
    TestServerOptions o;
    o.local = true;
    o.limits.body_budget = 1024 * 1024;
    o.limits.normal_timeout = std::chrono::seconds(10);
    o.extra_routes = {{"POST", "/api/test/taille", body_size}};
    TestServer server(o);
    {
        auto lease = server.state().pool->acquire_connection();
        testing::seed_relay_members(*lease);
    }
    MemberContext member;
    member.membership_id = "MEM-VEN";
    member.account_id = "USR-VEN";
    member.commerce_id = testing::kRelayCommerce;
    member.role = "Vendeur";
    ASSERT_TRUE(insert_local_session(server.state(), "loc-vendeur", member));

    // Strangers of every size hold their heads: mid-sized and large bodies.
    auto mid = silent_heads(server.port(), 8, head_of("POST", "/api/test/taille", 200 * 1024));
    auto large = silent_heads(server.port(), 4, head_of("POST", "/api/test/taille", 700 * 1024));

    for (size_t size : {size_t{200 * 1024}, size_t{700 * 1024}}) {
        SCOPED_TRACE(size);
        HttpResponse r = testing::http_request(server.port(), "POST", "/api/test/taille",
                                               {{"Authorization", "Bearer loc-vendeur"}}, std::string(size, 'm'));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(size));
    }
    // A stranger whose body comes is served once the others give way.
    mid.clear();
    large.clear();
    HttpResponse stranger =
        testing::http_request(server.port(), "POST", "/api/test/taille", {}, std::string(200 * 1024, 's'));
    EXPECT_EQ(stranger.status, 200);
}

}  // namespace
}  // namespace tarveno

// What hostile callers can do to the connection loop: floods of heads that
// wait for body room and are dropped, re-opened, reset mid-body, pipelined,
// named and unnamed, leave the server alive and a member served; one caller,
// named or not, holds no more than his share of what unfinished requests may
// hold; and a member's small body sent late is kept like a large one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/protection.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_flood.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::FloodOpening;
using testing::HttpClient;
using testing::HttpResponse;
using testing::RawFlood;
using testing::TestServer;
using testing::TestServerOptions;

Response body_size(AppState&, const Request& req) {
    return Response::text(200, std::to_string(req.body.size()));
}

std::string post_head(size_t length, const std::string& fields = {}) {
    return "POST /api/test/taille HTTP/1.1\r\nHost: t\r\n" + fields +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string kMember = "Authorization: Bearer loc-membre\r\n";
const std::string kOther = "Authorization: Bearer loc-autre\r\n";
const std::string kOwnerAddress = "127.0.0.2";

// What one connection can hold: a connection and its unfinished request.
constexpr uint64_t kHeld = ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes;

// A server in local mode with a route that reads bodies, the owner of one
// shop signed in ("loc-membre") and a member of another shop ("loc-autre").
// The floods come from 127.0.0.1, the owner from an address of her own.
class HostileCallers : public ::testing::Test {
  protected:
    std::unique_ptr<TestServer> server;

    void SetUp() override { testing::raise_descriptor_limit(); }

    void start(GuardLimits limits) {
        TestServerOptions o;
        o.local = true;
        o.limits = limits;
        o.extra_routes = {{"POST", "/api/test/taille", body_size}};
        server = std::make_unique<TestServer>(std::move(o));
        struct Signed {
            const char *token, *account, *membership, *commerce, *role;
        };
        for (const Signed s : {Signed{"loc-membre", "USR-1", "MEM-1", "COM-1", "Propriétaire"},
                               Signed{"loc-autre", "USR-9", "MEM-9", "COM-9", "Propriétaire"}}) {
            {
                auto lease = server->state().pool->acquire_connection();
                testing::add_commerce(*lease, s.commerce, std::string("Boutique ") + s.commerce);
                testing::add_account(*lease, s.account, s.account, std::nullopt);
                testing::add_membership(*lease, s.membership, s.account, s.commerce, s.role);
            }
            MemberContext member;
            member.account_id = s.account;
            member.membership_id = s.membership;
            member.commerce_id = s.commerce;
            member.role = s.role;
            ASSERT_TRUE(insert_local_session(server->state(), s.token, member));
        }
    }

    // A connection of the owner's.
    std::unique_ptr<HttpClient> owner(int within) {
        auto c = std::make_unique<HttpClient>(server->port());
        c->set_source_address(kOwnerAddress);
        c->set_read_timeout(within);
        return c;
    }
    // One request on a connection of its own, answered within `within`.
    HttpResponse fresh(const std::string& bytes, int within) {
        HttpClient c(server->port());
        c.set_source_address(kOwnerAddress);
        c.set_read_timeout(within);
        if (!c.write_raw(bytes)) return {};
        return c.read_response();
    }
};

// The heads of 600 strangers announcing bodies of 200,000 bytes, opened again
// as soon as they are closed: their waits for body room end and their
// connections are dropped again and again, and the server stays up and
// answers its health route.
TEST_F(HostileCallers, SixHundredStrangersHeadsLeaveTheServerServing) {
    start(GuardLimits{});
    RawFlood flood(server->port(), 600, {{post_head(200'000)}});
    flood.start();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(fresh("GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n", 30).status, 200);
    flood.stop();
    EXPECT_GT(flood.ended_by_server(), 0u);
    EXPECT_EQ(fresh("GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n", 30).status, 200);
}

// Every kind of hostile connection at once, in small budgets so that bodies
// wait for room, waits end by time-out and grant, and the ledger drops
// connections in every state; beside them a member is answered throughout.
TEST_F(HostileCallers, ASoakOfHostileConnectionsLeavesAMemberServed) {
    GuardLimits limits;
    limits.body_budget = 512 * 1024;
    limits.budget_overtake = 300ms;
    limits.connection_budget = 120 * kHeld;
    limits.normal_timeout = 1s;
    limits.head_timeout = 1s;
    start(limits);
    const std::vector<FloodOpening> openings = {
        {post_head(200'000)},                                 // a stranger waits for room
        {post_head(200'000, kOther)},                         // a named caller waits for room
        {post_head(200'000) + std::string(5000, 'x'), true},  // a stranger resets mid-body
        {post_head(200'000, kOther) + std::string(5000, 'y'), true},
        {"GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\nGET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n" +
         post_head(200'000, kOther)},                       // pipelined, then a wait
        {post_head(10'000, kOther)},                        // a small body that never comes
        {post_head(100'000) + std::string(100'000, 's')},   // a whole body of a stranger
        {"POST /api/test/taille HTTP/1.1\r\nHost: t\r\n"},  // a head that never ends
    };
    RawFlood flood(server->port(), 320, openings);
    flood.start();
    auto kept = owner(30);
    int asked = 0, answered = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        ++asked;
        HttpResponse r = kept->post("/api/test/taille", std::string(20'000, 'm'),
                                    {{"Authorization", "Bearer loc-membre"}});
        if (r.status == 200 && r.body == "20000") ++answered;
        ++asked;
        if (fresh("GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n", 30).status == 200) ++answered;
        std::this_thread::sleep_for(100ms);
    }
    flood.stop();
    EXPECT_GT(flood.ended_by_server(), 0u);
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(fresh("GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n", 30).status, 200);
}

// A member of another shop holds far more named unfinished requests than the
// server's bound, opened again as they end: past his share they count as a
// stranger's, room is made from him, and the owner of the first shop is
// answered on new connections and on the one she keeps open.
TEST_F(HostileCallers, OneCallersNamedRequestsHoldNoMoreThanHisShare) {
    GuardLimits limits;
    limits.connection_budget = 40 * kHeld;
    limits.body_budget = 4 * 1024 * 1024;
    start(limits);
    auto kept = owner(5);
    ASSERT_EQ(kept->get("/api/sante", {{"Authorization", "Bearer loc-membre"}}).status, 200);

    RawFlood flood(server->port(), 80, {{post_head(200'000, kOther)}});
    flood.start();
    std::this_thread::sleep_for(500ms);
    int fresh_asked = 0, fresh_answered = 0, kept_answered = 0;
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        fresh_asked += 2;
        if (fresh("GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n", 5).status == 200) ++fresh_answered;
        if (fresh(post_head(40 * 1024, kMember) + std::string(40 * 1024, 'p'), 5).status == 200)
            ++fresh_answered;
        // Between two requests her kept connection may go when nothing else
        // can give room; like a browser, she then opens another, and sends
        // again a request that met the connection closing as it left.
        kept->set_read_timeout(0);
        if (kept->peer_closed()) kept->close();
        kept->set_read_timeout(5);
        int status = kept->get("/api/sante", {{"Authorization", "Bearer loc-membre"}}).status;
        if (status == 0) {
            kept->close();
            status = kept->get("/api/sante", {{"Authorization", "Bearer loc-membre"}}).status;
        }
        if (status == 200) ++kept_answered;
        std::this_thread::sleep_for(100ms);
    }
    flood.stop();
    EXPECT_GT(flood.ended_by_server(), 0u);
    EXPECT_GE(fresh_answered * 10, fresh_asked * 9) << fresh_answered << " of " << fresh_asked;
    EXPECT_EQ(kept_answered, kRounds);
}

// During a flood of strangers' heads, a member's body of 10 KiB sent 0.3 s
// after its head is kept and answered: her caller is named from the head,
// whatever the size of her body. Each stranger names an address of his own
// in a forwarding header, so that each holds no more than she does.
TEST_F(HostileCallers, AMembersSmallBodySentLateIsKeptDuringAFlood) {
    GuardLimits limits;
    limits.connection_budget = 50 * kHeld;
    start(limits);
    std::vector<FloodOpening> strangers;
    for (int i = 0; i < 300; ++i)
        strangers.push_back({post_head(200'000, "X-Forwarded-For: 198.51." + std::to_string(100 + i / 250) +
                                                    "." + std::to_string(i % 250) + "\r\n")});
    RawFlood flood(server->port(), 300, strangers);
    flood.start();
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto member = owner(10);
        ASSERT_TRUE(member->write_raw(post_head(10 * 1024, kMember)));
        std::this_thread::sleep_for(300ms);
        (void)member->write_raw(std::string(10 * 1024, 'b'));
        HttpResponse r = member->read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(10 * 1024));
    }
    flood.stop();
    EXPECT_GT(flood.ended_by_server(), 0u);
}

}  // namespace
}  // namespace tarveno

// What connections may hold of the server's memory: a head must come whole
// within its time from its first byte, and once what open connections and
// their unfinished requests hold reaches its bound, the oldest unfinished
// requests are dropped first, then connections that wait between requests,
// those of members last.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/protection.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

// A head that trickles in is cut off once its time is over; a connection
// that waits between two requests keeps the idle time-out.
TEST(ConnectionMemory, AHeadThatTricklesIsCutOffAndAnIdleConnectionIsNot) {
    TestServerOptions o;
    o.limits.head_timeout = std::chrono::seconds(1);
    TestServer server(o);

    HttpClient idle(server.port());
    EXPECT_EQ(idle.get("/api/sante").status, 200);

    HttpClient slow(server.port());
    slow.set_read_timeout(60);
    ASSERT_TRUE(slow.write_raw("GET /api/sante HTTP/1.1\r\nHost: t\r\n"));
    std::atomic<bool> cut{false};
    std::thread trickle([&] {
        // A field every 200 ms, for at most a minute, until the server cuts.
        for (int i = 0; i < 300 && !cut; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!slow.write_raw("X-Lent: " + std::to_string(i) + "\r\n")) break;
        }
    });
    EXPECT_TRUE(slow.peer_closed());
    cut = true;
    trickle.join();

    // The idle connection has waited longer than a head may take.
    EXPECT_EQ(idle.get("/api/sante").status, 200);
}

// Unfinished requests that fill the bound are dropped, the oldest first, so
// that a member's new request and the connection that a member keeps open
// are served.
TEST(ConnectionMemory, TheOldestUnfinishedRequestsAreDroppedWhenTheBoundIsReached) {
    TestServerOptions o;
    // Room for the idle connection, a whole request and about ten
    // unfinished heads of 8 KB (each holds its connection and a read buffer
    // grown to 16 KiB).
    o.limits.connection_budget = 2 * ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes +
                                 10 * (ConnectionCosts::kConnectionBytes + 16 * 1024);
    // One worker: the requests are counted in the order they came.
    o.worker_threads = 1;
    TestServer server(o);

    HttpClient member(server.port());
    EXPECT_EQ(member.get("/api/sante").status, 200);

    std::vector<std::unique_ptr<HttpClient>> strangers;
    for (int i = 0; i < 30; ++i) {
        auto c = std::make_unique<HttpClient>(server.port());
        c->set_read_timeout(60);
        ASSERT_TRUE(c->write_raw("GET /api/sante HTTP/1.1\r\nHost: t\r\nX-Rembourrage: " + std::string(8000, 'x')));
        strangers.push_back(std::move(c));
    }
    EXPECT_EQ(HttpClient(server.port()).get("/api/sante").status, 200);
    EXPECT_EQ(member.get("/api/sante").status, 200);
    EXPECT_TRUE(strangers.front()->peer_closed());
    // The newest stranger still holds its place.
    strangers.back()->set_read_timeout(0);
    EXPECT_FALSE(strangers.back()->peer_closed());
}

// A small request whose head came whole, its body a moment behind, holds
// what it reads: its buffer, its head and the few bytes it announces, not
// the room of a head and body of the largest size. Twelve tills' sales that
// send their heads at once in a bound of four such rooms are all held and
// answered once their bodies come.
TEST(ConnectionMemory, SmallRequestsWhoseBodiesAreAMomentBehindHoldWhatTheyRead) {
    TestServerOptions o;
    o.limits.connection_budget = 4 * (ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes);
    TestServer server(o);
    const std::string body = R"({"lignes":[]})";
    std::vector<std::unique_ptr<HttpClient>> tills;
    for (int i = 0; i < 12; ++i) {
        auto c = std::make_unique<HttpClient>(server.port());
        c->set_read_timeout(30);
        ASSERT_TRUE(c->write_raw("POST /api/ventes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n"));
        tills.push_back(std::move(c));
    }
    // Every head is read before any body comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < tills.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tills[i]->write_raw(body));
        EXPECT_NE(tills[i]->read_response().status, 0);
    }
}

// When only connections that wait between requests are left to drop, those
// of strangers go first: a member's connection kept open longest is not the
// one closed, even though strangers keep theirs busier.
TEST(ConnectionMemory, AMembersIdleConnectionIsDroppedAfterThoseOfStrangers) {
    TestServerOptions o;
    // Room for about twenty connections waiting between requests.
    o.limits.connection_budget = 20 * ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes;
    o.worker_threads = 1;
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

    HttpClient kept(server.port());
    EXPECT_EQ(kept.get("/api/sante", {{"Authorization", "Bearer loc-vendeur"}}).status, 200);

    // Strangers open more idle connections than the bound holds, each used
    // again after the member's, so that hers is the one idle longest.
    std::vector<std::unique_ptr<HttpClient>> strangers;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<HttpClient>(server.port());
        c->set_read_timeout(60);
        EXPECT_EQ(c->get("/api/sante").status, 200);
        strangers.push_back(std::move(c));
    }

    kept.set_read_timeout(0);
    EXPECT_FALSE(kept.peer_closed());
    EXPECT_TRUE(strangers.front()->peer_closed());
}

}  // namespace
}  // namespace tarveno

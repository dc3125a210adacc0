// Where a request runs: on the worker that accepted its connection, unless
// its route is blocking or the request may wait on the cloud; the pool's
// slots follow the workers; a stalled cloud holds blocking-pool threads only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/db_pool.hpp"
#include "server/http/runtime.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::Fault;
using testing::HeaderList;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

// Where a handler ran: its thread, its worker (none off the workers) and the
// pool slot that it was handed.
struct Seen {
    std::thread::id thread;
    std::optional<size_t> worker;
    size_t slot = 0;
};

struct Recorder {
    std::mutex lock;
    std::vector<Seen> seen;

    Handler handler() {
        return [this](AppState& state, const Request&) -> ApiResult<Response> {
            Seen s{std::this_thread::get_id(), current_worker(), 0};
            s.slot = state.pool->acquire_connection().slot_index();
            std::lock_guard g(lock);
            seen.push_back(s);
            return Response::text(200, "ok");
        };
    }
    Seen last() {
        std::lock_guard g(lock);
        return seen.back();
    }
};

TestServerOptions with_routes(Recorder& rec, unsigned workers = 4) {
    TestServerOptions o;
    o.worker_threads = workers;
    o.extra_routes = {
        {.method = "GET", .path = "/api/test/ou", .handler = rec.handler()},
        {.method = "GET", .path = "/api/test/ou-bloquant", .handler = rec.handler(), .blocking = true},
    };
    return o;
}

// Every request of a connection runs on the worker that accepted it. Each
// worker accepts on the port and the kernel hands it the connections whose
// addresses hash to it, so a few connections may all reach one worker; among
// enough of them (64: all on one of 4 workers about once in 4^63 runs), some
// reach another.
TEST(Runtime, AHandlerRunsOnTheWorkerThatOwnsItsConnection) {
    constexpr int kAtLeast = 4;
    constexpr int kAtMost = 64;
    Recorder rec;
    TestServer server(with_routes(rec));
    std::set<size_t> workers;
    for (int c = 0; c < kAtMost && (c < kAtLeast || workers.size() < 2); ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        HttpClient client(server.port());
        std::optional<Seen> first;
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(client.get("/api/test/ou").status, 200);
            Seen s = rec.last();
            ASSERT_TRUE(s.worker.has_value());
            if (!first) first = s;
            // Every request of a connection: the same thread, which tries its
            // own pool slot first.
            EXPECT_EQ(s.thread, first->thread);
            EXPECT_EQ(s.worker, first->worker);
            EXPECT_EQ(s.slot, *s.worker);
        }
        workers.insert(*first->worker);
    }
    // Connections are spread over the workers.
    EXPECT_GT(workers.size(), 1u);
}

TEST(Runtime, BlockingRoutesAndCloudCallersLeaveTheWorker) {
    FakeCloud cloud;
    Recorder rec;
    auto o = with_routes(rec);
    o.local = true;
    o.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
    TestServer server(o);
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique");
        testing::add_account(*lease, "USR-1", "Alice", std::nullopt);
        testing::add_membership(*lease, "MEM-1", "USR-1", "C1", "Vendeur");
    }
    ASSERT_TRUE(insert_local_session(server.state(), "loc-session",
                                     MemberContext{"USR-1", "MEM-1", "C1", "Vendeur", "Alice", "Boutique"}));
    struct Case {
        std::string name;
        std::string target;
        HeaderList headers;
        bool on_worker;
    };
    const std::vector<Case> cases = {
        {"plain route", "/api/test/ou", {}, true},
        {"blocking route", "/api/test/ou-bloquant", {}, false},
        {"local session token", "/api/test/ou", {{"Authorization", "Bearer loc-session"}}, true},
        {"cloud token", "/api/test/ou", {{"Authorization", "Bearer jeton-cloud"}}, false},
        {"unknown local token", "/api/test/ou", {{"Authorization", "Bearer loc-inconnu"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(server.port());
        ASSERT_EQ(client.get(c.target, c.headers).status, 200);
        EXPECT_EQ(rec.last().worker.has_value(), c.on_worker);
    }
}

TEST(Runtime, CloudTokensStayOnTheWorkerWhenAuthenticationIsOffOrNoCloudExists) {
    Recorder rec;
    for (bool dev_open : {false, true}) {
        SCOPED_TRACE(dev_open ? "authentication off" : "no cloud client");
        auto o = with_routes(rec);
        o.local = false;
        o.dev_open = dev_open;
        TestServer server(o);
        HttpClient client(server.port());
        ASSERT_EQ(client.get("/api/test/ou", {{"Authorization", "Bearer jeton-cloud"}}).status, 200);
        EXPECT_TRUE(rec.last().worker.has_value());
    }
}

TEST(Runtime, PoolHasASlotPerWorkerAndNeverFewerThanFour) {
    for (unsigned workers : {1u, 2u, 4u, 6u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        Recorder rec;
        TestServer server(with_routes(rec, workers));
        EXPECT_EQ(server.state().pool->size(), std::max(4u, workers));
    }
}

// A cloud that does not answer holds the requests that wait on it, on the
// blocking pool; with more such requests than workers, every other client is
// still served at once.
TEST(Runtime, AStalledCloudNeverHoldsAWorker) {
    FakeCloud cloud;
    constexpr auto kStall = 6s;
    cloud.set_fault("/auth/v1/user", Fault::delayed(kStall));
    TestServerOptions o;
    o.local = false;
    o.worker_threads = 2;
    o.cloud = CloudFacts{cloud.url(), false};
    o.cloud_client = std::make_shared<CloudClient>(
        testing::client_for(cloud, false, CloudTimeouts{2000ms, std::chrono::milliseconds(20'000)}));
    TestServer server(o);

    // Business routes that run on the worker unless they wait on the cloud,
    // more of them than workers, and the health route, each with a token
    // that the cache does not hold.
    const std::vector<std::string> targets = {"/api/catalogue", "/api/stock", "/api/ventes",
                                              "/api/clients",   "/api/caisse", "/api/sante"};
    const size_t kStalled = targets.size();
    std::vector<std::future<HttpResponse>> stalled;
    for (size_t i = 0; i < kStalled; ++i) {
        std::string target = targets[i];
        std::string token = "jeton-" + std::to_string(i);
        stalled.push_back(std::async(std::launch::async, [&server, target, token] {
            return testing::http_request(server.port(), "GET", target, {{"Authorization", "Bearer " + token}});
        }));
    }
    auto start = std::chrono::steady_clock::now();
    while (cloud.calls_to("/auth/v1/user").size() < kStalled && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cloud.calls_to("/auth/v1/user").size(), static_cast<size_t>(kStalled));

    // Many clients at once, each on its connection, while the cloud stalls.
    std::vector<std::future<int>> quick;
    for (int c = 0; c < 8; ++c) {
        quick.push_back(std::async(std::launch::async, [&server] {
            HttpClient client(server.port());
            int ok = 0;
            for (int i = 0; i < 10; ++i) ok += client.get("/api/sante").status == 200;
            return ok;
        }));
    }
    for (auto& q : quick) EXPECT_EQ(q.get(), 10);
    // All of them were answered before the cloud did.
    for (auto& s : stalled) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);

    for (auto& s : stalled) EXPECT_NE(s.get().status, 0);
}

}  // namespace
}  // namespace tarveno

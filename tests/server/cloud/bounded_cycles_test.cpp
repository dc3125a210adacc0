// The commerce threads are bounded for the whole server. One cloud account
// member of many commerces, asking about each in turn while the cloud holds
// its calls, leaves the server's threads within a fixed bound of their count
// at rest, and another shop's member is answered throughout. A stop of the
// cycles returns once every commerce thread has let go of the pool, and a
// cycle that the stop kept from running is a failure for whoever waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/web_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Fault;

const std::string kJournal = "/rest/v1/sync_operations";

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Cycles of four commerces whose journal calls the cloud holds, then a stop:
// when it returns, no commerce thread holds the pool any more, and the cycle
// asked after the one under way, which never ran, failed.
TEST(BoundedCycles, AStopReturnsOnceEveryThreadHasLetGoAndACycleThatDidNotRunFails) {
    testing::FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    testing::TestDb db;
    const std::vector<std::string> commerces = {"C0", "C1", "C2", "C3"};
    for (const auto& c : commerces) {
        testing::add_commerce(db.conn(), c, "Boutique " + c);
        cloud.add_member(c, user, "Propriétaire");
    }
    const std::string token = cloud.issue_access_token(user);
    cloud.set_fault(kJournal, Fault::delayed(60s));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto pool = DbPool::open_database(db.open_another(), db.path());
        cloud.clear_calls();
        for (const auto& c : commerces)
            (void)ask_commerce_cycle(pool, client, CycleAsk{.commerce_id = c, .access_token = token});
        ASSERT_TRUE(testing::eventually([&] { return cloud.count(kJournal) >= commerces.size(); }, 30s));
        AskedCycle next =
            ask_commerce_cycle(pool, client, CycleAsk{.commerce_id = "C0", .access_token = token});

        stop_commerce_cycles(*pool);
        EXPECT_EQ(pool.use_count(), 1);
        std::optional<SyncCycleOutcome> outcome = next.wait_until(Clock::now() + 30s);
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), kCyclesStoppedText);
    }
    EXPECT_EQ(commerce_cycles_running(), 0u);
}

// Requests of one account about commerce after commerce, each of whose
// journal calls the cloud holds, and now and then a request of another
// shop's member.
TEST(BoundedCycles, OneAccountAskingAboutManyCommercesHoldsABoundedNumberOfThreads) {
    testing::LogCapture logs;  // keeps the lines of the held cycles out of the test's output
    testing::FakeCloud cloud;
    testing::TestServerOptions options = testing::web_options(cloud, "COM-B");
    testing::TestServer server(std::move(options));
    server.set_sync_cycle(sync_cycle_runner());

    std::string member_token;
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-B", "Boutique B");
        testing::add_account(*lease, "USR-B", "Binta", std::nullopt, std::nullopt, std::nullopt,
                             "binta@boutique.test");
        testing::add_membership(*lease, "MBR-B", "USR-B", "COM-B", "Vendeur");
        ASSERT_TRUE(lease->exec("UPDATE memberships SET web_access=1"));
        const std::string member = cloud.add_user("binta@boutique.test", "secret-1");
        cloud.add_member("COM-B", member, "Vendeur");
        member_token = cloud.issue_access_token(member);
    }
    constexpr int kCommerces = 150;
    const std::string asker = cloud.add_user("nuee@example.com", "secret-2");
    for (int i = 0; i < kCommerces; ++i) cloud.add_member("CX-" + std::to_string(i), asker, "Propriétaire");
    const std::string asker_token = cloud.issue_access_token(asker);
    auto member_request = [&] {
        return testing::http_request(
            server.port(), "GET", "/api/ventes",
            {{"Authorization", "Bearer " + member_token}, {"x-commerce-id", "COM-B"}});
    };
    ASSERT_EQ(member_request().status, 200);

    cloud.set_fault(kJournal, Fault::delayed(120s));
    // The server's threads: the process's, less the fake cloud's.
    auto server_threads = [&] { return thread_count() - cloud.threads(); };
    constexpr int kSenders = 6;
    const size_t at_rest = server_threads();
    std::atomic<size_t> most{at_rest};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = s; i < kCommerces; i += kSenders) {
                (void)testing::http_request(server.port(), "GET", "/api/moi",
                                            {{"Authorization", "Bearer " + asker_token},
                                             {"x-commerce-id", "CX-" + std::to_string(i)}});
                ++sent;
                std::this_thread::sleep_for(kSenders * 100ms);
            }
        });
    }
    int asked = 0;
    while (sent.load() < kCommerces) {
        for (int k = 0; k < 10; ++k) {
            size_t now = server_threads();
            size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100ms);
        }
        SCOPED_TRACE("member request " + std::to_string(++asked));
        EXPECT_EQ(member_request().status, 200);
    }
    for (auto& t : senders) t.join();
    // The commerce threads, the test's own senders, and room for the
    // runtime's own.
    EXPECT_LE(most.load(), at_rest + kCommerceThreads + kSenders + 16) << "at rest " << at_rest;
    EXPECT_GT(asked, 3);
}

// A member's requests while her commerce's cycle waits on the cloud: the
// first waits its short bound, the others go on at once, and the line that
// says their cycle runs after the one under way is written once, not once
// per request.
TEST(BoundedCycles, RequestsThatMeetTheirCommercesCycleAreLoggedOncePerCycle) {
    testing::LogCapture logs;
    testing::FakeCloud cloud;
    testing::TestServerOptions options = testing::web_options(cloud, "COM-A");
    testing::TestServer server(std::move(options));
    server.set_sync_cycle(sync_cycle_runner());
    std::string token;
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-A", "Boutique A");
        testing::add_account(*lease, "USR-A", "Awa", std::nullopt, std::nullopt, std::nullopt,
                             "awa@boutique.test");
        testing::add_membership(*lease, "MBR-A", "USR-A", "COM-A", "Vendeur");
        ASSERT_TRUE(lease->exec("UPDATE memberships SET web_access=1"));
        const std::string user = cloud.add_user("awa@boutique.test", "secret-1");
        cloud.add_member("COM-A", user, "Vendeur");
        token = cloud.issue_access_token(user);
        // A record waiting to be pushed: every request asks for a cycle.
        ASSERT_TRUE(
            lease->exec("INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                        "payload, created_at) "
                        "VALUES ('SYN-1', 'COM-A', 'category', 'CAT-1', 'insert', "
                        "'{\"id\":\"CAT-1\",\"name\":\"Rayon\"}', "
                        "'2026-12-01T00:00:00+00:00')"));
    }
    cloud.set_fault(kJournal, Fault::delayed(30s));
    for (int i = 0; i < 8; ++i) {
        auto r = testing::http_request(server.port(), "GET", "/api/ventes",
                                       {{"Authorization", "Bearer " + token}, {"x-commerce-id", "COM-A"}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(logs.with(std::string(kSyncBusyText)).size(), 1u);
}

}  // namespace
}  // namespace tarveno

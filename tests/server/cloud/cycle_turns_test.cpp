// The commerce threads are shared out in turns. A commerce whose cycles are
// asked for again and again gives its thread back after each cycle while
// other commerces wait; an account with many commerces waiting holds no more
// than its share of the threads while another account's commerce waits; a
// commerce asked by two accounts is served in the turn of whichever line
// reaches it first; a newcomer goes before accounts whose commerces ask again
// after a cycle just run; and every ask ends, whatever came before it.
// Through the routes, another shop synchronises beside busy shops, and a
// member's records never wait behind another account's queue. A request asks
// for one cycle at a time: while its commerce's next cycle waits to start,
// the requests of the commerce go on without asking again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

// Account A's commerces are "CA-<n>"; account B's one commerce is "CB".
std::string commerce_a(int n) { return "CA-" + std::to_string(n); }

// A member of the commerce with web access, here and in the cloud, and a
// record of the commerce waiting to be pushed (`record`, of category
// "CAT-" + its own suffix): the member's access token.
std::string add_web_member(testing::TestServer& server, testing::FakeCloud& cloud, const std::string& commerce,
                           const std::string& account, const std::string& email, const std::string& record) {
    auto lease = server.state().pool->acquire_connection();
    testing::add_commerce(*lease, commerce, "Boutique " + commerce);
    testing::add_account(*lease, account, "Membre", std::nullopt, std::nullopt, std::nullopt, email);
    testing::add_membership(*lease, "MBR-" + account, account, commerce, "Vendeur");
    EXPECT_TRUE(lease->exec("UPDATE memberships SET web_access=1"));
    const std::string category = "CAT-" + record.substr(record.find('-') + 1);
    EXPECT_TRUE(lease->exec("INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                            "payload, created_at) VALUES ('" + record + "', '" + commerce + "', 'category', '" +
                            category + "', 'insert', '{\"id\":\"" + category +
                            "\",\"name\":\"Rayon\"}', '2026-12-01T00:00:00+00:00')"));
    const std::string user = cloud.add_user(email, "secret-1");
    cloud.add_member(commerce, user, "Vendeur");
    return cloud.issue_access_token(user);
}

// Whether the cloud's journal holds the record.
bool cloud_holds(const testing::FakeCloud& cloud, const std::string& record) {
    for (const auto& row : cloud.rows("sync_operations"))
        if (row.find("\"" + record + "\"") != std::string::npos) return true;
    return false;
}

// The journal calls of A's commerces held `wait` each.
Fault a_calls_held(std::chrono::milliseconds wait) {
    return Fault::delayed(wait).when([](const testing::RecordedCall& call) {
        return call.query.find("commerce_id=eq.CA-") != std::string::npos ||
               call.body.find("\"commerce_id\":\"CA-") != std::string::npos;
    });
}

// Asks on `count` threads, the k-th calling `ask(k)` again and again, `every`
// apart, until it ends; then the pool's cycles stop too, whatever the test's
// outcome.
class BusyAsker {
  public:
    BusyAsker(std::shared_ptr<DbPool> pool, std::chrono::milliseconds every, int count,
              std::function<void(int)> ask)
        : pool_(std::move(pool)), ask_(std::move(ask)) {
        for (int k = 0; k < count; ++k)
            threads_.emplace_back([this, every, k] {
                while (!done_.load()) {
                    ask_(k);
                    std::this_thread::sleep_for(every);
                }
            });
    }
    ~BusyAsker() {
        done_ = true;
        for (auto& t : threads_) t.join();
        stop_commerce_cycles(*pool_);
    }
    BusyAsker(const BusyAsker&) = delete;
    BusyAsker& operator=(const BusyAsker&) = delete;

  private:
    std::shared_ptr<DbPool> pool_;
    std::function<void(int)> ask_;
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

struct TurnCase {
    std::string name;
    // A's commerces asked for again every 100 ms while the row runs.
    int busy = 0;
    // A's commerces asked for once, all at once, before B's.
    int waiting = 0;
    // Asks of one of A's commerces made while its cycle runs (they join the
    // one cycle that waits to start).
    int asks_while_running = 0;
    // At least this many of A's waiting commerces are still to end when B's
    // cycle has ended.
    int a_still_waiting_at_b = 0;
    // A asks for B's commerce too, after its own: B's commerce waits in A's
    // line as well as in B's.
    bool a_asks_for_b = false;
};

// Each row: A's journal calls take 300 ms each while B's answer at once.
TEST(CycleTurns, CommerceThreadsAreSharedOutInTurns) {
    testing::LogCapture logs;
    const size_t threads = kCommerceThreads;
    const int many = static_cast<int>(threads);
    const std::vector<TurnCase> cases = {
        {.name = "a busy commerce yields its thread", .busy = many + 2},
        {.name = "an account past its share waits while another's ask runs",
         .waiting = 4 * many,
         .a_still_waiting_at_b = 2 * many},
        {.name = "an ask made while its commerce's cycle runs is never lost", .waiting = 1, .asks_while_running = 3},
        {.name = "a commerce asked by two accounts is served in the turn of the line that reaches it first",
         .waiting = 4 * many,
         .a_still_waiting_at_b = 2 * many,
         .a_asks_for_b = true},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeCloud cloud;
        CloudClient client = testing::client_for(cloud);
        const std::string user_a = cloud.add_user("nuee@example.com", "secret-1");
        const std::string user_b = cloud.add_user("binta@example.com", "secret-2");
        testing::TestDb db;
        const int commerces = std::max(c.busy, c.waiting);
        for (int i = 0; i < commerces; ++i) {
            testing::add_commerce(db.conn(), commerce_a(i), "Boutique " + commerce_a(i));
            cloud.add_member(commerce_a(i), user_a);
        }
        testing::add_commerce(db.conn(), "CB", "Boutique B");
        cloud.add_member("CB", user_b);
        if (c.a_asks_for_b) cloud.add_member("CB", user_a);
        const std::string token_a = cloud.issue_access_token(user_a);
        const std::string token_b = cloud.issue_access_token(user_b);
        cloud.set_fault(kJournal, a_calls_held(300ms));
        auto pool = DbPool::open_database(db.open_another(), db.path());
        auto ask = [&](const std::string& commerce, const std::string& token) {
            return ask_commerce_cycle(pool, client, CycleAsk{.commerce_id = commerce, .access_token = token});
        };

        std::vector<AskedCycle> asked_a;
        for (int i = 0; i < c.waiting; ++i) asked_a.push_back(ask(commerce_a(i), token_a));
        if (c.a_asks_for_b) asked_a.push_back(ask("CB", token_a));
        if (c.asks_while_running > 0) {
            ASSERT_TRUE(testing::eventually([&] { return cloud.count(kJournal) > 0; }, 30s));
            for (int k = 0; k < c.asks_while_running; ++k) asked_a.push_back(ask(commerce_a(0), token_a));
        }
        // Whatever the row's outcome, the asker and the cycles stop with it.
        BusyAsker busy_asker(pool, 100ms, 1, [&](int) {
            for (int i = 0; i < c.busy; ++i) (void)ask(commerce_a(i), token_a);
        });
        if (c.busy > 0) {
            // Every thread is taken by A's busy commerces.
            ASSERT_TRUE(testing::eventually(
                [&] { return cloud.count(kJournal) >= threads; }, 30s));
            // Each busy commerce, those that had no thread included, ends a
            // cycle while the others keep asking.
            for (int i = 0; i < c.busy; ++i) asked_a.push_back(ask(commerce_a(i), token_a));
        }

        AskedCycle asked_b = ask("CB", token_b);
        std::optional<SyncCycleOutcome> b = asked_b.wait_until(Clock::now() + 20s);
        // A's commerces whose cycle still runs or waits.
        const size_t a_unfinished = commerce_cycles_running();
        if (!b) {
            ADD_FAILURE() << "B's cycle did not end";
            continue;
        }
        EXPECT_TRUE(*b) << b->error();
        EXPECT_GE(a_unfinished, static_cast<size_t>(c.a_still_waiting_at_b));

        // Never lost: every ask of A ends, with success.
        for (size_t i = 0; i < asked_a.size(); ++i) {
            std::optional<SyncCycleOutcome> a = asked_a[i].wait_until(Clock::now() + 60s);
            ASSERT_TRUE(a) << "ask " << i << " of A did not end";
            EXPECT_TRUE(*a) << "ask " << i << ": " << a->error();
        }
    }
    EXPECT_EQ(commerce_cycles_running(), 0u);
}

// Through the routes: one account's members ask about more commerces than
// there are commerce threads, again and again, while the cloud holds each of
// those commerces' journal calls for eight seconds. Another account's shop
// pushes its record and pulls the cloud's within about one of those cycles
// (the bound leaves room for a busy machine; without turns it never comes).
TEST(CycleTurns, AnotherShopSynchronisesBesideBusyShops) {
    testing::LogCapture logs;
    testing::FakeCloud cloud;
    testing::TestServerOptions options = testing::web_options(cloud, "COM-B");
    testing::TestServer server(std::move(options));
    server.set_sync_cycle(sync_cycle_runner());
    const std::string token_b = add_web_member(server, cloud, "COM-B", "USR-B", "binta@boutique.test", "SYN-B0");
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-B1","commerce_id":"COM-B","entity_type":"category","entity_id":"CAT-B1",
        "operation":"insert","payload":"{\"id\":\"CAT-B1\",\"name\":\"Rayon B\"}",
        "origin_device":"autre","created_at":"2026-12-01T00:00:01+00:00",
        "server_received_at":"2026-12-01T00:00:01.000001+00:00"})");
    const int busy = static_cast<int>(kCommerceThreads) + 2;
    const std::string asker = cloud.add_user("nuee@example.com", "secret-2");
    for (int i = 0; i < busy; ++i) cloud.add_member(commerce_a(i), asker);
    const std::string token_a = cloud.issue_access_token(asker);
    // Longer than a request waits for its cycle, and than a request goes
    // without asking after a cycle that ended well: the busy commerces ask
    // again while their cycles run.
    cloud.set_fault(kJournal, a_calls_held(8s));

    std::atomic<bool> done{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < busy; ++i)
        askers.emplace_back([&, i] {
            while (!done.load()) {
                // Each member from a machine of its own, each within the
                // rate limit.
                (void)testing::http_request(server.port(), "GET", "/api/moi",
                                            {{"Authorization", "Bearer " + token_a},
                                             {"x-commerce-id", commerce_a(i)},
                                             {"x-forwarded-for", "10.0.1." + std::to_string(i)}});
                std::this_thread::sleep_for(300ms);
            }
        });
    struct Finish {
        std::function<void()> run;
        ~Finish() { run(); }
    } finish{[&] {
        done = true;
        for (auto& t : askers) t.join();
    }};
    ASSERT_TRUE(testing::eventually([&] { return cloud.count(kJournal) >= kCommerceThreads; }, 30s));

    auto pushed = [&] { return cloud_holds(cloud, "SYN-B0"); };
    auto pulled = [&] {
        auto lease = server.state().pool->acquire_connection();
        return db::query_i64(*lease, "SELECT COUNT(*) FROM categories WHERE id='CAT-B1'").value().value_or(0) == 1;
    };
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !(pushed() && pulled())) {
        auto r = testing::http_request(server.port(), "GET", "/api/ventes",
                                       {{"Authorization", "Bearer " + token_b},
                                        {"x-commerce-id", "COM-B"},
                                        {"x-forwarded-for", "10.0.2.1"}});
        EXPECT_EQ(r.status, 200) << r.body;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(pushed());
    EXPECT_TRUE(pulled());
}

// A member's requests while her commerce's cycle waits on the cloud: the
// first asks for it, the next asks for the cycle after it, and the others go
// on without asking again while that one waits to start.
TEST(CycleTurns, ARequestAsksForOneCycleAtATime) {
    testing::LogCapture logs;
    testing::FakeCloud cloud;
    testing::TestServerOptions options = testing::web_options(cloud, "COM-A");
    testing::TestServer server(std::move(options));
    std::atomic<int> asks{0};
    SyncCycleRunner runner = sync_cycle_runner();
    server.set_sync_cycle([&asks, runner](AppState& state, const std::string& commerce, const std::string& token) {
        ++asks;
        return runner(state, commerce, token);
    });
    // A record waiting to be pushed: a request asks for a cycle.
    const std::string token = add_web_member(server, cloud, "COM-A", "USR-A", "awa@boutique.test", "SYN-1");
    cloud.set_fault(kJournal, Fault::delayed(20s).only(1));
    for (int i = 0; i < 8; ++i) {
        auto r = testing::http_request(server.port(), "GET", "/api/ventes",
                                       {{"Authorization", "Bearer " + token}, {"x-commerce-id", "COM-A"}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(asks.load(), 2);
}

// More accounts than commerce threads, each with one commerce asked for again
// and again, and the cloud holding their journal calls: each account's share
// is one thread, and an account whose commerce asks again after a cycle just
// run goes behind one that has waited since its ask, also when it asks again
// only once its cycle has ended (the time of its last turn is remembered,
// not forgotten with its idle line). A newcomer's cycle takes the first
// thread that frees: the busy commerces' journal calls that come between its
// ask and its first call are at most the rest of the cycles under way (about
// one call per thread), never the cycles of the dozens of accounts ahead of
// it in the queue.
TEST(CycleTurns, ANewcomerGoesBeforeAccountsThatAskAgain) {
    testing::LogCapture logs;
    const int threads = static_cast<int>(kCommerceThreads);
    const int busy = 3 * threads;
    struct Case {
        std::string name;
        bool after_its_cycle;  // each busy commerce asks again once its cycle has ended, else every 50 ms
    };
    for (const Case& c : {Case{"asks again while its cycle runs", false},
                          Case{"asks again right after its cycle ends", true}}) {
        SCOPED_TRACE(c.name);
        testing::FakeCloud cloud;
        CloudClient client = testing::client_for(cloud);
        testing::TestDb db;
        std::vector<std::string> tokens;
        for (int i = 0; i < busy; ++i) {
            testing::add_commerce(db.conn(), commerce_a(i), "Boutique " + commerce_a(i));
            const std::string user = cloud.add_user("compte" + std::to_string(i) + "@example.com", "secret-1");
            cloud.add_member(commerce_a(i), user);
            tokens.push_back(cloud.issue_access_token(user));
        }
        testing::add_commerce(db.conn(), "CB", "Boutique B");
        const std::string user_b = cloud.add_user("binta@example.com", "secret-2");
        cloud.add_member("CB", user_b);
        const std::string token_b = cloud.issue_access_token(user_b);
        cloud.set_fault(kJournal, a_calls_held(300ms));
        auto pool = DbPool::open_database(db.open_another(), db.path());
        auto ask = [&](const std::string& commerce, const std::string& token) {
            return ask_commerce_cycle(pool, client, CycleAsk{.commerce_id = commerce, .access_token = token});
        };
        std::optional<BusyAsker> asker;
        if (c.after_its_cycle)
            asker.emplace(pool, 0ms, busy, [&](int i) {
                (void)ask(commerce_a(i), tokens[i]).wait_until(Clock::now() + 30s);
            });
        else
            asker.emplace(pool, 50ms, 1, [&](int) {
                for (int i = 0; i < busy; ++i) (void)ask(commerce_a(i), tokens[i]);
            });
        // Every busy commerce has had a cycle (so each of them now asks again
        // after a cycle just run), and the queue is full of them.
        ASSERT_TRUE(testing::eventually(
            [&] {
                std::set<std::string> cycled;
                for (const auto& call : cloud.calls_to(kJournal)) {
                    const auto at = call.query.find("commerce_id=eq.");
                    if (at != std::string::npos)
                        cycled.insert(call.query.substr(at, call.query.find('&', at) - at));
                }
                return cycled.size() >= static_cast<size_t>(busy);
            },
            60s));

        const size_t before = cloud.count(kJournal);
        AskedCycle asked_b = ask("CB", token_b);
        std::optional<SyncCycleOutcome> b = asked_b.wait_until(Clock::now() + 30s);
        ASSERT_TRUE(b) << "B's cycle did not end";
        EXPECT_TRUE(*b) << b->error();
        const std::vector<testing::RecordedCall> calls = cloud.calls_to(kJournal);
        size_t between = 0;
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].query.find("commerce_id=eq.CB") != std::string::npos) break;
            ++between;
        }
        EXPECT_LT(between, static_cast<size_t>(threads));
    }
}

// Through the routes: an owner's account asks for hundreds of commerces
// whose journal calls the cloud holds, and for shop S1, which it asks for
// last; a cashier of another account, whose requests find S1's cycle already
// asked, does not ask again, but its account counts: S1 is served in the
// cashier's turn, and its record reaches the cloud within about one of the
// held cycles, not after the owner's whole queue.
TEST(CycleTurns, AMembersRecordsNeverWaitBehindAnotherAccountsQueue) {
    testing::LogCapture logs;
    testing::FakeCloud cloud;
    testing::TestServer server(testing::web_options(cloud, "S1"));
    server.set_sync_cycle(sync_cycle_runner());
    const std::string token_cashier = add_web_member(server, cloud, "S1", "USR-C", "caisse@boutique.test", "SYN-S0");
    const std::string owner = cloud.add_user("patron@boutique.test", "secret-2");
    cloud.add_member("S1", owner);
    const int held = 12 * static_cast<int>(kCommerceThreads);
    for (int i = 0; i < held; ++i) cloud.add_member(commerce_a(i), owner);
    const std::string token_owner = cloud.issue_access_token(owner);
    cloud.set_fault(kJournal, a_calls_held(3s));
    // The owner's asks, as its requests make them: its commerces take every
    // thread and fill its line, S1 last.
    std::vector<AskedCycle> asked;
    for (int i = 0; i < held; ++i)
        asked.push_back(ask_commerce_cycle(server.state().pool, *server.state().cloud,
                                           CycleAsk{.commerce_id = commerce_a(i), .access_token = token_owner}));
    asked.push_back(ask_commerce_cycle(server.state().pool, *server.state().cloud,
                                       CycleAsk{.commerce_id = "S1", .access_token = token_owner}));

    auto pushed = [&] { return cloud_holds(cloud, "SYN-S0"); };
    const auto deadline = Clock::now() + 12s;
    while (Clock::now() < deadline && !pushed()) {
        auto r = testing::http_request(server.port(), "GET", "/api/ventes",
                                       {{"Authorization", "Bearer " + token_cashier}, {"x-commerce-id", "S1"}});
        EXPECT_EQ(r.status, 200) << r.body;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(pushed());
    // What the owner's account still waits for.
    EXPECT_GT(commerce_cycles_running(), static_cast<size_t>(held / 2));
}

}  // namespace
}  // namespace tarveno

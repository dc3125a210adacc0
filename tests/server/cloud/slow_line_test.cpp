// Synchronisation on a slow shop line. A commerce that the server does not
// carry with a background task synchronises only through its members'
// requests, whose own cycle is bounded: what such a cycle cannot finish goes
// on without the request, so that a push or a first page longer than the
// bound still arrives, once, while every request is answered promptly. An
// answer cut by a call's limit keeps the records that arrived whole. The
// cycles that sign-ins ask for a commerce are one, however many sign-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/cursor.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/cloud/vault.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/image_data.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using testing::Fault;

const std::string kJournal = "/rest/v1/sync_operations";

// The bound of a member's request: a request that waited on the line would
// take the ten seconds of its cycle's calls, or more.
constexpr auto kPrompt = 5s;

// A product record as the photo route captures it (`photo_bytes` 0: none).
PendingOp product_op(const std::string& sync_id, const std::string& commerce, const std::string& product,
                     size_t photo_bytes, const std::string& device) {
    Json payload = {{"id", product}, {"code", product}, {"name", "Pagne " + product},
                    {"price", 500},  {"cost", 300},     {"updated_at", now_rfc3339()}};
    if (photo_bytes > 0) payload["photo_path"] = testing::png_url_of_size(photo_bytes);
    return PendingOp{sync_id, commerce, "product", product, "insert", payload.dump(), device, now_rfc3339()};
}

// Writes a pending record of this installation under its own id.
void add_pending(db::Connection& conn, const PendingOp& op) {
    ASSERT_TRUE(
        db::execute(conn,
                    "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                    "payload, origin_device, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    op.id, op.commerce_id, op.entity_type, op.entity_id, op.operation, *op.payload,
                    *op.origin_device, op.created_at));
}

// Waits until `done` holds or `within` passed; its last answer.

// The number of threads of this process.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A server in web mode whose own commerce is COM-A, and a member of COM-2,
// which no background task carries, with her cloud token.
class SlowLine : public ::testing::Test {
  protected:
    testing::FakeCloud cloud;
    CloudClient service = testing::client_for(cloud, /*with_service_key=*/true);
    std::unique_ptr<testing::TestServer> server;
    std::string token;

    void start(CloudTimeouts timeouts = CloudTimeouts{}) {
        testing::TestServerOptions options;
        options.local = false;
        options.commerce_id = "COM-A";
        options.cloud = CloudFacts{cloud.url(), false};
        options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, false, timeouts));
        server = std::make_unique<testing::TestServer>(std::move(options));
        server->set_sync_cycle(sync_cycle_runner());
        auto lease = server->state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-A", "Boutique A");
        testing::add_commerce(*lease, "COM-2", "Boutique Deux");
        testing::add_account(*lease, "USR-1", "Awa", std::nullopt, std::nullopt, std::nullopt,
                             "awa@boutique.test");
        testing::add_membership(*lease, "MBR-1", "USR-1", "COM-2", "Propriétaire");
        ASSERT_TRUE(lease->exec("UPDATE memberships SET web_access=1"));
        const std::string user = cloud.add_user("awa@boutique.test", "secret-1");
        cloud.add_member("COM-2", user, "Propriétaire");
        token = cloud.issue_access_token(user);
    }

    // Records that another installation of COM-2 wrote into the journal.
    void journal(const std::vector<PendingOp>& ops) {
        auto stored = upsert_sync_operations(service, ops, "");
        ASSERT_TRUE(stored) << stored.error();
    }

    int64_t scalar(const std::string& sql) {
        auto lease = server->state().pool->acquire_connection();
        auto v = db::query_i64(*lease, sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }

    // The member's ordinary requests, one after the other, until `done` holds
    // or `within` has passed; each answer's status and time are checked.
    bool requests_until(const std::function<bool()>& done, std::chrono::seconds within) {
        const auto end = Clock::now() + within;
        int n = 0;
        while (Clock::now() < end) {
            const auto start = Clock::now();
            auto r =
                testing::http_request(server->port(), "GET", "/api/catalogue",
                                      {{"Authorization", "Bearer " + token}, {"x-commerce-id", "COM-2"}});
            const auto took = Clock::now() - start;
            SCOPED_TRACE("request " + std::to_string(++n));
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms";
            if (done()) return true;
            std::this_thread::sleep_for(300ms);
        }
        return done();
    }

    // The pushes of the journal that the cloud received whole and that carried
    // the record.
    size_t pushes_carrying(const std::string& sync_id) {
        size_t n = 0;
        for (const auto& call : cloud.calls_to(kJournal))
            if (call.method == "POST" && call.body.find("\"" + sync_id + "\"") != std::string::npos) ++n;
        return n;
    }
    size_t journal_rows(const std::string& sync_id) {
        size_t n = 0;
        for (const auto& row : cloud.rows("sync_operations"))
            if (Json::parse(row).value("id", "") == sync_id) ++n;
        return n;
    }

    void upload_over_slow_line(size_t photo_bytes, size_t up_rate, std::chrono::seconds within);
};

// A photo of `photo_bytes` then a product, both pending, while another
// installation's product waits in the journal; the line carries `up_rate`
// bytes a second up. The member's ordinary requests go on, each answered
// promptly, until every record of the server has left and the other
// installation's product shows, within `within`; each record is in the
// journal once.
void SlowLine::upload_over_slow_line(size_t photo_bytes, size_t up_rate, std::chrono::seconds within) {
    {
        auto lease = server->state().pool->acquire_connection();
        ASSERT_NO_FATAL_FAILURE(
            add_pending(*lease, product_op("SYN-PHOTO", "COM-2", "PRD-PHOTO", photo_bytes, "dev-serveur")));
        ASSERT_NO_FATAL_FAILURE(
            add_pending(*lease, product_op("SYN-AFTER", "COM-2", "PRD-AFTER", 0, "dev-serveur")));
    }
    ASSERT_NO_FATAL_FAILURE(journal({product_op("SYN-FROMB", "COM-2", "PRD-FROMB", 0, "dev-autre")}));
    cloud.clear_calls();
    cloud.set_line_rates(up_rate, 0);

    auto settled = [&] {
        return scalar(
                   "SELECT COUNT(*) FROM sync_operations WHERE commerce_id='COM-2' AND synced_at IS NULL") ==
                   0 &&
               scalar("SELECT COUNT(*) FROM products WHERE id='PRD-FROMB'") == 1;
    };
    EXPECT_TRUE(requests_until(settled, within));
    cloud.set_line_rates(0, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE id='PRD-FROMB'"), 1);
    for (const std::string id : {"SYN-PHOTO", "SYN-AFTER"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(journal_rows(id), 1u);
    }
}

// A photo whose push takes longer on the line than a request's cycle may wait
// (twelve seconds up): within a minute both records reach the cloud, each
// sent once.
TEST_F(SlowLine, APushLongerThanARequestsBoundGoesOnAndTheRecordsBehindItFollow) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr size_t kPhotoBytes = 300'000;
    ASSERT_NO_FATAL_FAILURE(upload_over_slow_line(kPhotoBytes, kPhotoBytes / 12, 60s));
    for (const std::string id : {"SYN-PHOTO", "SYN-AFTER"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(pushes_carrying(id), 1u);
    }
}

// A record whose push takes longer on the line than a whole cloud call may
// last (here a client whose calls end at 3 s, a push of eight seconds): it is
// given longer at each try until it leaves, and the records behind it and the
// pull follow instead of waiting for it for ever. (The bytes of a try that
// the server gave up on still reach the cloud, which keeps each record once.)
TEST_F(SlowLine, APushLongerThanACallIsGivenTheTimeItsBytesTake) {
    ASSERT_NO_FATAL_FAILURE(
        start(CloudTimeouts{std::chrono::milliseconds(10'000), std::chrono::milliseconds(3'000)}));
    constexpr size_t kPhotoBytes = 300'000;
    ASSERT_NO_FATAL_FAILURE(upload_over_slow_line(kPhotoBytes, kPhotoBytes / 8, 90s));
}

// Another installation photographed twelve products: the first page of a new
// installation takes fourteen seconds down the line, longer than a request's
// cycle may wait. The member's requests are answered promptly, and within a
// minute and a half the installation holds the twelve products and photos.
TEST_F(SlowLine, AFirstPageLongerThanARequestsBoundArrives) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr size_t kPhotoBytes = 120'000;
    constexpr int kProducts = 12;
    std::vector<PendingOp> ops;
    for (int i = 0; i < kProducts; ++i) {
        const std::string n = std::to_string(i);
        ops.push_back(product_op("SYN-P" + n, "COM-2", "PRD-" + n, kPhotoBytes, "dev-autre"));
    }
    ASSERT_NO_FATAL_FAILURE(journal(ops));
    cloud.set_line_rates(0, kPhotoBytes * kProducts / 14);

    const std::string held =
        "SELECT COUNT(*) FROM products WHERE commerce_id='COM-2' AND length(photo_path) > " +
        std::to_string(kPhotoBytes / 2);
    EXPECT_TRUE(requests_until([&] { return scalar(held) == kProducts; }, 90s));
    cloud.set_line_rates(0, 0);
    EXPECT_EQ(scalar(held), kProducts);
}

// An answer that a call's limit cuts while it arrives keeps the records that
// arrived whole: they are applied and the cursor moves past them, and the
// next page asks for no more records than the line carried in that time.
TEST(SlowLinePull, AnAnswerCutByTheCallLimitKeepsTheRecordsReadWhole) {
    testing::FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    CloudClient service = testing::client_for(cloud, /*with_service_key=*/true);
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    cloud.add_member("C1", user, "Propriétaire");
    const std::string token = cloud.issue_access_token(user);
    testing::TestDb db;
    testing::add_commerce(db.conn(), "C1", "Boutique Awa");
    auto pool = DbPool::open_database(db.open_another(), db.path());

    constexpr size_t kPhotoBytes = 40'000;
    constexpr int kProducts = 10;
    std::vector<PendingOp> ops;
    for (int i = 0; i < kProducts; ++i) {
        const std::string n = std::to_string(i);
        ops.push_back(product_op("SYN-P" + n, "C1", "PRD-" + n, kPhotoBytes, "dev-autre"));
    }
    ASSERT_TRUE(upsert_sync_operations(service, ops, ""));
    cloud.clear_calls();
    // The page takes five seconds down the line; the call may take two.
    cloud.set_line_rates(0, kPhotoBytes * kProducts / 5);
    auto products = [&] {
        auto lease = pool->acquire_connection();
        return db::query_i64(*lease, "SELECT COUNT(*) FROM products WHERE commerce_id='C1'")
            .value()
            .value_or(-1);
    };
    {
        CloudCallLimit limit(Clock::now() + 2s);
        (void)run_sync_cycle(*pool, client, "C1", token);
    }
    const int64_t kept = products();
    EXPECT_GE(kept, 1);
    EXPECT_LT(kept, kProducts);
    {
        auto lease = pool->acquire_connection();
        auto cursor = sync::read_pull_cursor(*lease, "C1");
        ASSERT_TRUE(cursor);
        EXPECT_NE(cursor->find("|SYN-P" + std::to_string(kept - 1)), std::string::npos) << *cursor;
    }

    // The next pages fit the line's time: cycles with the same bound bring
    // the rest.
    cloud.clear_calls();
    for (int i = 0; i < 20 && products() < kProducts; ++i) {
        CloudCallLimit limit(Clock::now() + 2s);
        (void)run_sync_cycle(*pool, client, "C1", token);
    }
    EXPECT_EQ(products(), kProducts);
    cloud.set_line_rates(0, 0);
}

// A cycle left to its commerce's thread waits on a cloud that does not
// answer: the thread ends promptly when the cycles stop (the server stops),
// and a swap of the database (a restore) does not wait for the call.
TEST(SlowLineThread, ACycleOnItsThreadEndsPromptlyWhenTheServerStopsOrASwapWaits) {
    testing::FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    cloud.add_member("C1", user, "Propriétaire");
    const std::string token = cloud.issue_access_token(user);
    testing::TestDb db;
    testing::add_commerce(db.conn(), "C1", "Boutique Awa");
    auto pool = DbPool::open_database(db.open_another(), db.path());
    cloud.set_fault(kJournal, Fault::delayed(60s));

    // The bound leaves room for a busy machine; a thread that waited for the
    // call would take its sixty seconds.
    constexpr auto kPromptly = 15s;
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "a swap waits" : "the cycles stop");
        cloud.clear_calls();
        (void)ask_commerce_cycle(pool, client, CycleAsk{.commerce_id = "C1", .access_token = token});
        ASSERT_TRUE(testing::eventually([&] { return cloud.count(kJournal) > 0; }, 30s));
        const auto start = Clock::now();
        if (swap) {
            auto hold = pool->gate().enter_swap_until(Clock::now() + 30s);
            EXPECT_TRUE(hold);
            EXPECT_LT(Clock::now() - start, kPromptly);
        } else {
            stop_commerce_cycles(*pool);
            EXPECT_LT(Clock::now() - start, kPromptly);
        }
        EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, 30s));
    }
    stop_commerce_cycles(*pool);
}

// Pushes that fail five times for another reason than the line (the cloud
// answers 500, refuses the token, cannot be reached): the next push, which
// the cloud holds, still ends at one call's time (here a second), not at the
// thirty-two that a stretch after each failure would give it.
TEST(SlowLinePush, OnlyALineTooSlowForThePushGivesItLonger) {
    testing::FakeCloud cloud;
    const CloudTimeouts one_second{std::chrono::milliseconds(1'000), std::chrono::milliseconds(1'000)};
    CloudClient client = testing::client_for(cloud, false, one_second);
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    cloud.add_member("C1", user, "Propriétaire");
    const std::string token = cloud.issue_access_token(user);
    CloudClient unreachable = client;
    unreachable.config.url = "http://127.0.0.1:1";
    auto pushes = [](const testing::RecordedCall& call) { return call.method == "POST"; };

    struct Case {
        const char* name;
        std::optional<Fault> fault;  // none: the cloud cannot be reached
    };
    const Case cases[] = {
        {"the cloud answers 500", Fault::answer(500, "{}")},
        {"the cloud refuses the token", Fault::answer(401, R"({"message":"JWT expired"})")},
        {"the cloud cannot be reached", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestDb db;
        testing::add_commerce(db.conn(), "C1", "Boutique Awa");
        ASSERT_NO_FATAL_FAILURE(add_pending(db.conn(), product_op("SYN-1", "C1", "PRD-1", 0, "dev-serveur")));
        auto pool = DbPool::open_database(db.open_another(), db.path());
        cloud.clear_faults();
        if (c.fault) cloud.set_fault(kJournal, Fault(*c.fault).when(pushes));
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(run_sync_cycle(*pool, c.fault ? client : unreachable, "C1", token));

        cloud.set_fault(kJournal, Fault::delayed(60s).when(pushes));
        const auto start = Clock::now();
        EXPECT_FALSE(run_sync_cycle(*pool, client, "C1", token));
        const auto took = Clock::now() - start;
        // One call's time and the pull's; a push given longer would take 32 s.
        EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    cloud.clear_faults();
}

// Four tills sign in by PIN again and again on a cloud that takes 300 ms per
// journal call: each sign-in answers as before, the threads of the server
// stay within a few dozen of their count at rest, and a record made
// afterwards reaches the cloud.
TEST(SlowLineSignIns, SignInsOfOneCommerceShareItsCycles) {
    auto vault = std::make_shared<testing::MemoryVault>();
    set_vault_backend_for_tests(vault);
    testing::FakeCloud cloud;
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    cloud.add_member("C1", user, "Propriétaire");
    testing::TestServerOptions options;
    options.local = true;
    options.cloud = CloudFacts{cloud.url(), false};
    options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
    auto server = std::make_unique<testing::TestServer>(std::move(options));
    {
        auto lease = server->state().pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique Awa");
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i);
            testing::add_account(*lease, "USR-" + n, "Caissier " + n, std::nullopt, std::nullopt,
                                 std::nullopt, "caisse" + n + "@example.com");
            testing::add_membership(*lease, "MBR-" + n, "USR-" + n, "C1", "Vendeur");
            ASSERT_TRUE(db::execute(*lease, "UPDATE accounts SET pin_hash=?1 WHERE id=?2",
                                    testing::cheap_hash("1357" + n), "USR-" + n));
        }
        save_cloud_link(*lease, "C1", "awa@example.com", cloud.issue_refresh_token(user));
    }
    cloud.set_fault(kJournal, Fault::delayed(300ms));
    const size_t at_rest = thread_count();

    std::atomic<bool> storm{true};
    std::atomic<size_t> most{0};
    std::atomic<int> refused{0};
    std::atomic<int> signed_in{0};
    std::vector<std::thread> tills;
    for (int i = 0; i < 4; ++i) {
        tills.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            while (storm) {
                auto r =
                    testing::post_json(server->port(), "/api/local/login",
                                       R"({"account_id":"USR-)" + n + R"(","secret":"1357)" + n + R"("})");
                if (r.status != 200 || Json::parse(r.body).value("cloud_etat", "") != "connected")
                    ++refused;
                else
                    ++signed_in;
            }
        });
    }
    const auto end = Clock::now() + 8s;
    while (Clock::now() < end) {
        size_t now = thread_count();
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(50ms);
    }
    storm = false;
    for (auto& t : tills) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(signed_in.load(), 20);
    EXPECT_LE(most.load(), at_rest + 40) << "at rest " << at_rest;

    // A record made now goes with the cycle of the next sign-in.
    {
        auto lease = server->state().pool->acquire_connection();
        ASSERT_NO_FATAL_FAILURE(
            add_pending(*lease, product_op("SYN-LATE", "C1", "PRD-LATE", 0, "dev-serveur")));
    }
    EXPECT_EQ(
        testing::post_json(server->port(), "/api/local/login", R"({"account_id":"USR-0","secret":"13570"})")
            .status,
        200);
    EXPECT_TRUE(testing::eventually(
        [&] {
            for (const auto& row : cloud.rows("sync_operations"))
                if (Json::parse(row).value("id", "") == "SYN-LATE") return true;
            return false;
        },
        60s));
    cloud.clear_faults();
    EXPECT_TRUE(testing::eventually([] { return login_cycles_running() == 0; }, 60s));
    server.reset();
    set_vault_backend_for_tests(nullptr);
}

}  // namespace
}  // namespace tarveno

// A restore that meets the background synchronisation: a backup restored
// while a cycle of the same commerce waits for a page of the journal ends,
// once the next cycle ran, with every record after the restored file's own
// cursor, whether the late record lies within the look-back or beyond it.
// Then restores beside the running cycles of two commerces, from a seed
// (TARVENO_RESTORE_SOAK_SEED; bench/restore-soak.sh runs many): nothing is
// lost or written twice, the file stays whole, and the time each restore
// waited for the cycles under way is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/sync/cursor.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::Fault;
using testing::http_request;
using testing::eventually;
using testing::LogCapture;

const std::string kJournal = "/rest/v1/sync_operations";


// A shop machine in local mode serving commerce COM-A, its materialisation
// task running against the fake cloud every second, and other devices of the
// commerce writing categories into the cloud journal.
struct ShopOptions {
    GuardLimits limits{};
    // The server checks cloud tokens and runs the on-demand cycle of the
    // requests that carry one (the account of the service e-mail is a member).
    bool cloud_callers = false;
};

class Shop {
  public:
    explicit Shop(ShopOptions options = {}) {
        testing::copy_migrated_database(path_);
        {
            auto conn = open_pooled_connection(path_).value();
            testing::add_commerce(*conn, "COM-A", "Boutique A");
            testing::add_account(*conn, "USR-O", "Awa", std::nullopt);
            testing::add_membership(*conn, "MBR-O", "USR-O", "COM-A", "Propriétaire");
            testing::add_account(*conn, "USR-S", "Synchro", std::nullopt, std::nullopt, std::nullopt,
                                 "synchro@example.com");
            testing::add_membership(*conn, "MBR-S", "USR-S", "COM-A", "Administrateur");
        }
        testing::TestServerOptions server_options{.db_path = path_, .commerce_id = "COM-A"};
        server_options.limits = options.limits;
        if (options.cloud_callers) {
            server_options.cloud = CloudFacts{cloud.url(), false};
            server_options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
        }
        server_ = std::make_unique<testing::TestServer>(std::move(server_options));
        if (options.cloud_callers) server_->set_sync_cycle(sync_cycle_runner());
        user_ = cloud.add_user("synchro@example.com", "secret-1");
        cloud.add_member("COM-A", user_, "Propriétaire");
        client_.config.sync_email = "synchro@example.com";
        client_.config.sync_password = "secret-1";
    }
    ~Shop() {
        tasks_.stop();
        server_.reset();
    }

    void start_task() {
        std::shared_ptr<const SharedText> commerce(std::shared_ptr<void>{}, &server_->state().server_commerce);
        tasks_.spawn([this, commerce](StopSignal& stop) {
            materialize_task(server_->state().pool, client_, commerce, 1s, stop);
        });
    }
    void stop_task() { tasks_.stop(); }

    // A category that another device of the commerce wrote ("R1" gives the
    // record SYN-R1 of category CAT-R1).
    void remote(const std::string& name) {
        const std::string entity = "CAT-" + name;
        std::string payload = nlohmann::json{{"id", entity},
                                             {"name", "Rayon " + name},
                                             {"sort_order", 0},
                                             {"updated_at", "2026-12-01T00:00:00+00:00"}}
                                  .dump();
        std::vector<PendingOp> ops{PendingOp{"SYN-" + name, "COM-A", "category", entity, "insert", payload,
                                             std::string("dev-autre"), now_rfc3339()}};
        auto stored = upsert_sync_operations(service_, ops, "");
        ASSERT_TRUE(stored) << stored.error();
    }
    // The journal position of its last record (the machine's own pushed
    // records come back too), as the cloud stamped it.
    std::string last_position() {
        std::string last;
        for (const auto& row : cloud.rows("sync_operations")) {
            auto r = nlohmann::json::parse(row);
            last = std::max(last, r["server_received_at"].get<std::string>() + "|" + r["id"].get<std::string>());
        }
        return last;
    }

    int64_t count(const std::string& sql) {
        auto lease = server_->state().pool->acquire_connection();
        auto v = db::query_i64(*lease, sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    bool applied(const std::string& name) {
        return count("SELECT COUNT(*) FROM categories WHERE id='CAT-" + name + "'") == 1;
    }
    std::string cursor() {
        auto lease = server_->state().pool->acquire_connection();
        return sync::read_pull_cursor(*lease, "COM-A").value_or("");
    }

    testing::HeaderList owner() {
        const std::string token = "loc-" + new_uuid_hex();
        insert_local_session(server_->state(), token,
                             MemberContext{"USR-O", "MBR-O", "COM-A", "Propriétaire", "Awa", "Boutique A"});
        return {{"Authorization", "Bearer " + token}};
    }
    testing::HttpResponse download() {
        return http_request(server_->port(), "GET", "/api/local/sauvegarde", owner());
    }
    testing::HttpResponse restore(const std::string& backup) {
        return http_request(server_->port(), "POST", "/api/local/restaurer", owner(), backup);
    }
    // A request of the service account's cloud session (it resolves its
    // caller with the cloud, and may start an on-demand cycle).
    testing::HttpResponse cloud_request(const std::string& path) {
        return http_request(server_->port(), "GET", path,
                            {{"Authorization", "Bearer " + cloud.issue_access_token(user_)},
                             {"x-commerce-id", "COM-A"}});
    }
    AppState& state() { return server_->state(); }
    const std::string& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The next page pull of the commerce's journal is answered this late; its
    // answer is made when it leaves. True once that pull has begun.
    std::shared_ptr<std::atomic<bool>> hold_next_page(std::chrono::milliseconds late) {
        auto held = std::make_shared<std::atomic<bool>>(false);
        cloud.set_fault(kJournal, Fault::delayed(late)
                                      .when([held](const testing::RecordedCall& call) {
                                          const bool page_pull = call.method == "GET" &&
                                                                 call.query.starts_with("commerce_id=eq.COM-A") &&
                                                                 call.query.find("id=in.(") == std::string::npos;
                                          if (page_pull) *held = true;
                                          return page_pull;
                                      })
                                      .only(1));
        return held;
    }

    // One cycle of the commerce, as any starter would run it.
    SyncCycleOutcome cycle() {
        return run_sync_cycle(*server_->state().pool, client_, "COM-A", cloud.issue_access_token(user_));
    }

    FakeCloud cloud;

  private:
    testing::TempDir dir_;
    std::string path_ = dir_.file("shop.db");
    std::unique_ptr<testing::TestServer> server_;
    std::string user_;
    CloudClient client_ = testing::client_for(cloud);
    CloudClient service_ = testing::client_for(cloud, /*with_service_key=*/true);
    SyncTasks tasks_;
};

// Backup B0 taken after R0, R1..R3 pulled, R4's page held by the cloud for a
// few seconds while B0 is restored: the restored file's cursor is R0's, so
// R1..R4 all lie after it and must all be there in the end, each once.
TEST(RestoreDuringSync, TheRestoredFileEndsWithEveryRecordAfterItsCursor) {
    struct Case {
        const char* name;
        std::chrono::seconds late_by;  // R4 stamped this long after R1..R3
    };
    const Case cases[] = {
        {"late record within the look-back", 0s},
        {"late record beyond the look-back", 125s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Shop shop;
        shop.remote("R0");
        shop.start_task();
        ASSERT_TRUE(eventually([&] { return shop.applied("R0"); }));
        auto backup = shop.download();
        ASSERT_EQ(backup.status, 200) << backup.body;

        for (const char* r : {"R1", "R2", "R3"}) shop.remote(r);
        ASSERT_TRUE(eventually([&] { return shop.applied("R1") && shop.applied("R2") && shop.applied("R3"); }));

        // The next page pull of the commerce's journal is answered 4 s late;
        // its answer is made when it leaves, so it brings R4.
        shop.cloud.advance_clock(c.late_by);
        std::atomic<bool> held{false};
        shop.cloud.set_fault(kJournal, Fault::delayed(4s)
                                           .when([&held](const testing::RecordedCall& call) {
                                               const bool page_pull = call.method == "GET" &&
                                                                      call.query.starts_with("commerce_id=eq.COM-A") &&
                                                                      call.query.find("id=in.(") == std::string::npos;
                                               if (page_pull) held = true;
                                               return page_pull;
                                           })
                                           .only(1));
        shop.remote("R4");
        ASSERT_TRUE(eventually([&] { return held.load(); }));

        auto restored = shop.restore(backup.body);
        ASSERT_EQ(restored.status, 200) << restored.body;
        // The restore said that it waited for the cycle under way.
        EXPECT_EQ(logs.with("[restore] attente").size(), 1u);

        shop.stop_task();
        auto outcome = shop.cycle();
        ASSERT_TRUE(outcome) << outcome.error();
        for (const char* r : {"R0", "R1", "R2", "R3", "R4"}) {
            SCOPED_TRACE(r);
            EXPECT_TRUE(shop.applied(r));
            EXPECT_EQ(shop.count(std::string("SELECT COUNT(*) FROM sync_applied_ops WHERE id='SYN-") + r + "'"),
                      1);
        }
        EXPECT_EQ(shop.count("SELECT COUNT(*) FROM categories WHERE commerce_id='COM-A'"), 5);
        EXPECT_EQ(shop.cursor(), shop.last_position());
    }
}

size_t files_with(const std::filesystem::path& dir, std::string_view part) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

// A cycle whose page the cloud holds longer than the restore may wait for it
// (its own bound, or the route's time-out cut short): the restore does not
// wait behind the cloud call, which it cuts, and is answered; the record of
// the cut page arrives with a later cycle, once.
TEST(RestoreDuringSync, ARestoreBesideAHeldPageCutsTheCallAndIsAnswered) {
    struct Case {
        const char* name;
        GuardLimits limits;
        std::optional<std::chrono::milliseconds> bound;  // the restore's own wait for the cycles
    };
    const Case cases[] = {
        {"the wait for the cycles has a short bound", GuardLimits{}, 1000ms},
        {"the route's time-out is short", GuardLimits{.long_timeout = 2000ms}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Shop shop(ShopOptions{.limits = c.limits});
        if (c.bound) shop.state().restore_cycle_wait = *c.bound;
        shop.remote("R0");
        shop.start_task();
        ASSERT_TRUE(eventually([&] { return shop.applied("R0"); }));
        auto backup = shop.download();
        ASSERT_EQ(backup.status, 200) << backup.body;
        // Written here after the backup, and never synchronised: the swap
        // to the backup replaces it.
        {
            auto lease = shop.state().pool->acquire_connection();
            ASSERT_TRUE(lease->exec("INSERT INTO accounts (id, name) VALUES ('USR-APRES', 'Après');"));
        }

        auto held = shop.hold_next_page(30000ms);
        shop.remote("R4");
        ASSERT_TRUE(eventually([&] { return held->load(); }));
        auto restored = shop.restore(backup.body);
        ASSERT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(shop.count("SELECT COUNT(*) FROM accounts WHERE id='USR-APRES'"), 0);
        EXPECT_FALSE(files_with(shop.dir(), ".restore-") > 0);

        ASSERT_TRUE(eventually([&] { return shop.applied("R4"); }));
        EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_applied_ops WHERE id='SYN-R4'"), 1);
    }
}

// While a restore waits for a cycle, a request that would start an
// on-demand cycle of the commerce answers without waiting for the restore.
TEST(RestoreDuringSync, RequestsThatWouldSyncOnDemandDoNotWaitForARestore) {
    Shop shop(ShopOptions{.cloud_callers = true});
    shop.remote("R0");
    shop.start_task();
    ASSERT_TRUE(eventually([&] { return shop.applied("R0"); }));
    auto backup = shop.download();
    ASSERT_EQ(backup.status, 200) << backup.body;

    auto held = shop.hold_next_page(6000ms);
    shop.remote("R1");
    ASSERT_TRUE(eventually([&] { return held->load(); }));
    auto restore = std::async(std::launch::async, [&] { return shop.restore(backup.body); });
    ASSERT_TRUE(eventually([&] { return shop.state().pool->gate().swap_waiting(); }));

    auto answer = shop.cloud_request("/api/moi");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The restore was still waiting for the held cycle when the request got its answer.
    EXPECT_EQ(restore.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(shop.state().pool->gate().swap_waiting());
    EXPECT_EQ(restore.get().status, 200);
}

// ---------------------------------------------------------------------------
// Restores beside the cycles of two commerces

uint32_t soak_seed() {
    if (const char* text = std::getenv("TARVENO_RESTORE_SOAK_SEED"); text && *text)
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return 20261213u;
}

// The milliseconds of "[restore] cycle(s) de synchronisation terminé(s)
// après <n> ms", 0 when the restore found no cycle under way.
int64_t waited_ms(const std::vector<std::string>& lines) {
    const std::string lead = "terminé(s) après ";
    for (const auto& l : lines) {
        auto at = l.find(lead);
        if (at != std::string::npos) return std::strtoll(l.c_str() + at + lead.size(), nullptr, 10);
    }
    return 0;
}

// Rows of a query, as the text of their first column.
std::set<std::string> texts(db::Connection& conn, const std::string& sql) {
    std::set<std::string> out;
    db::Stmt st = conn.prepare(sql);
    while (st.step().value_or(false)) out.insert(st.text(0));
    return out;
}

TEST(RestoreSoak, RestoresBesideTheCyclesOfTwoCommerces) {
    const uint32_t seed = soak_seed();
    SCOPED_TRACE("graine " + std::to_string(seed) + " (TARVENO_RESTORE_SOAK_SEED)");
    std::mt19937 rng(seed);
    const std::vector<std::string> commerces = {"COM-A", "COM-B"};

    testing::TempDir dir;
    const std::string path = dir.file("shop.db");
    testing::copy_migrated_database(path);
    {
        auto conn = open_pooled_connection(path).value();
        testing::add_account(*conn, "USR-O", "Awa", std::nullopt);
        for (const auto& c : commerces) {
            testing::add_commerce(*conn, c, "Boutique " + c);
            testing::add_membership(*conn, "MBR-" + c, "USR-O", c, "Propriétaire");
        }
        // Every write of a category, so that one written twice shows.
        ASSERT_TRUE(conn->exec("CREATE TABLE category_writes (id TEXT NOT NULL);"
                               "CREATE TRIGGER category_inserted AFTER INSERT ON categories BEGIN "
                               "INSERT INTO category_writes VALUES (NEW.id); END;"
                               "CREATE TRIGGER category_updated AFTER UPDATE ON categories BEGIN "
                               "INSERT INTO category_writes VALUES (NEW.id); END;"));
    }
    testing::TestServer server(testing::TestServerOptions{.db_path = path, .commerce_id = "COM-A"});
    DbPool& pool = *server.state().pool;

    FakeCloud cloud;
    const std::string user = cloud.add_user("synchro@example.com", "secret-1");
    for (const auto& c : commerces) cloud.add_member(c, user, "Propriétaire");
    const CloudClient client = testing::client_for(cloud);
    const CloudClient service = testing::client_for(cloud, /*with_service_key=*/true);
    const std::string token = cloud.issue_access_token(user);
    // Journal calls answered up to 150 ms late: cycles are often under way.
    cloud.seed_chaos(seed);
    cloud.set_chaos(kJournal, testing::ChaosRates{.delay = 0.6, .max_delay = 150ms});

    // Other devices write categories of both commerces into the journal.
    std::atomic<bool> stop_writing{false};
    std::mutex written_lock;
    std::map<std::string, std::set<std::string>> written;  // commerce -> categories
    std::thread writer([&, wrng = std::mt19937(seed + 1)]() mutable {
        for (int n = 0; !stop_writing.load(); ++n) {
            const std::string& c = commerces[wrng() % commerces.size()];
            const std::string entity = "CAT-" + c + "-" + std::to_string(n);
            std::string payload = nlohmann::json{{"id", entity},
                                                 {"name", "Rayon " + std::to_string(n)},
                                                 {"sort_order", 0},
                                                 {"updated_at", "2026-12-01T00:00:00+00:00"}}
                                      .dump();
            std::vector<PendingOp> ops{PendingOp{"SYN-" + c + "-" + std::to_string(n), c, "category", entity,
                                                 "insert", payload, std::string("dev-autre"), now_rfc3339()}};
            if (upsert_sync_operations(service, ops, "")) {
                std::lock_guard g(written_lock);
                written[c].insert(entity);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(wrng() % 20));
        }
    });

    // The cycles of the two commerces, side by side, started as the
    // background tasks start them (on the file they read).
    std::atomic<bool> stop_cycles{false};
    std::atomic<int> cycles_run{0};
    std::atomic<int> cycles_cut{0};
    std::vector<std::thread> starters;
    for (const auto& c : commerces) {
        starters.emplace_back([&, c] {
            while (!stop_cycles.load()) {
                SyncCycleOptions options;
                options.file_number = pool.gate().file_number();
                SyncCycleReport report;
                auto outcome = run_sync_cycle(pool, client, c, token, options, &report);
                ++cycles_run;
                if (report.interrupted) ++cycles_cut;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    auto owner = [&] {
        const std::string session = "loc-" + new_uuid_hex();
        insert_local_session(server.state(), session,
                             MemberContext{"USR-O", "MBR-COM-A", "COM-A", "Propriétaire", "Awa", "Boutique COM-A"});
        return testing::HeaderList{{"Authorization", "Bearer " + session}};
    };
    auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250)); };

    std::vector<std::string> backups;
    constexpr int kRestores = 3;
    for (int i = 0; i < kRestores; ++i) {
        pause();
        auto backup = http_request(server.port(), "GET", "/api/local/sauvegarde", owner());
        ASSERT_EQ(backup.status, 200) << backup.body;
        backups.push_back(std::move(backup.body));
        pause();
        // Mostly the latest backup, sometimes an older one (the cursor goes
        // further back).
        const std::string& chosen = backups[rng() % 3 == 0 ? rng() % backups.size() : backups.size() - 1];
        LogCapture logs;
        const auto sent = std::chrono::steady_clock::now();
        auto restored = http_request(server.port(), "POST", "/api/local/restaurer", owner(), chosen);
        const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        ASSERT_EQ(restored.status, 200) << restored.body;
        std::printf("[soak] graine %u, restauration %d : attente des cycles %lld ms, réponse en %lld ms\n", seed,
                    i + 1, static_cast<long long>(waited_ms(logs.with("[restore] cycle(s)"))),
                    static_cast<long long>(answered.count()));
    }

    stop_writing = true;
    writer.join();
    stop_cycles = true;
    for (auto& t : starters) t.join();
    cloud.stop_chaos();
    std::printf("[soak] graine %u : %d cycle(s), dont %d interrompu(s) ou écarté(s) par une restauration\n", seed,
                cycles_run.load(), cycles_cut.load());

    // Clean cycles until nothing more comes: every record of the journal is
    // then in the served file, once.
    for (const auto& c : commerces) {
        SCOPED_TRACE(c);
        for (int round = 0; round < 3; ++round) {
            SyncCycleReport report;
            auto outcome = run_sync_cycle(pool, client, c, token, {}, &report);
            ASSERT_TRUE(outcome) << outcome.error();
            if (report.pulled == 0) break;
        }
    }
    ConnLease lease = pool.acquire_connection();
    for (const auto& c : commerces) {
        SCOPED_TRACE(c);
        std::set<std::string> journal;  // record ids of the commerce
        for (const auto& row : cloud.rows("sync_operations")) {
            auto r = nlohmann::json::parse(row);
            if (r["commerce_id"] == c) journal.insert(r["id"].get<std::string>());
        }
        EXPECT_EQ(texts(*lease, "SELECT id FROM categories WHERE commerce_id='" + c + "'"), written[c]);
        EXPECT_EQ(texts(*lease, "SELECT id FROM sync_applied_ops WHERE commerce_id='" + c + "'"), journal);
        EXPECT_FALSE(written[c].empty());
    }
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM (SELECT id FROM category_writes GROUP BY id "
                                    "HAVING COUNT(*) > 1)")
                  .value(),
              0);
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM sync_unknown_ops").value(), 0);
    EXPECT_EQ(db::query_text(*lease, "PRAGMA integrity_check").value(), "ok");
    EXPECT_EQ(texts(*lease, "PRAGMA foreign_key_check").size(), 0u);
}


}  // namespace
}  // namespace tarveno

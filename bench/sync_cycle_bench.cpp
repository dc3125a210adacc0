// Synchronisation against the fake cloud of the tests: 10,000 pending change
// records of this device and 10,000 records of other devices in the cloud
// journal. One cycle pushes at most 1,000 records (a push batch) and pulls
// every page after the cursor; `BM_DrainBacklog` runs cycles until nothing is
// pending (10 cycles: 10,000 pushed, 20,000 pulled and applied), and
// `BM_FirstCycle` times the first of them (1,000 pushed, 11,000 pulled).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"
#include "server/startup.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using namespace tarveno;
using testing::FakeCloud;

// Times synchronisation cycles on a scene built from scratch with the clock paused. A `Scene`
// fills a fresh database's outbox in one transaction, then loads the cloud journal through a
// separate client holding the service key; the cycles use the plain client and a member's token.
// One benchmark runs a single cycle, the other repeats cycles until `pending()` gives 0, adding up
// the reports. Keep the count a multiple of 1,000: the cloud loop sends full batches only, so
// 10,500 would leave the last 500 records out of the journal.
constexpr int kRecords = 10'000;

// The same `id` gives the same text at each run, as the stamp is fixed. Local ids begin with
// `CAT-L` and the others' with `CAT-R`, so the two backlogs never touch the same category.
std::string payload(const std::string& id) {
    return nlohmann::json{{"id", id}, {"name", "Rayon " + id}, {"sort_order", 0},
                          {"updated_at", "2026-12-01T00:00:00+00:00"}}
        .dump();
}

// A device of commerce C1 with its backlog, and a cloud holding the others'.
struct Scene {
    std::filesystem::path dir;
    std::unique_ptr<FakeCloud> cloud = std::make_unique<FakeCloud>();
    std::shared_ptr<DbPool> pool;
    CloudClient client;
    std::string token;

    Scene() {
        dir = std::filesystem::temp_directory_path() / ("tarveno-sync-bench-" + std::to_string(getpid()));
        // The name holds the process id, so a folder left by an earlier process with the same id
        // is cleared before the database is created.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string path = (dir / "base.db").string();
        auto first = open_and_migrate(path);
        if (!first) throw std::runtime_error(first.error());
        pool = DbPool::open_database(std::move(*first), path);
        CloudConfig config;
        config.url = cloud->url();
        config.anon_key = std::string(FakeCloud::kAnonKey);
        client = new_cloud_client(config);
        // Only this copy of the settings carries the service key, so the measured `client` works
        // with the anonymous key and the member's token.
        CloudConfig with_service = config;
        with_service.service_role_key = std::string(FakeCloud::kServiceKey);
        CloudClient service = new_cloud_client(with_service);
        std::string user = cloud->add_user("awa@example.com", "secret-1");
        cloud->add_member("C1", user);
        token = cloud->issue_access_token(user);

        auto lease = pool->acquire_connection();
        if (!lease->exec("INSERT INTO commerces (id, name, currency, created_at) VALUES ('C1', 'Boutique', 'GNF', "
                         "'2026-01-01T00:00:00+00:00')"))
            throw std::runtime_error("commerce");
        // One transaction holds the 10,000 appends, so they are committed together instead of one
        // at a time.
        if (!lease->exec("BEGIN")) throw std::runtime_error("begin");
        const std::string now = now_rfc3339();
        for (int i = 0; i < kRecords; ++i) {
            std::string id = "CAT-L" + std::to_string(i);
            if (!sync::append_sync_op(*lease, "C1", "category", id, "insert", payload(id), "dev-local", now))
                throw std::runtime_error("outbox");
        }
        if (!lease->exec("COMMIT")) throw std::runtime_error("commit");
        std::vector<PendingOp> batch;
        for (int i = 0; i < kRecords; ++i) {
            std::string id = "CAT-R" + std::to_string(i);
            char sid[40];
            // Padding gives ids of equal length whose text order follows `i`: 42 becomes
            // `SYN-r00000042`.
            snprintf(sid, sizeof sid, "SYN-r%08d", i);
            batch.push_back(PendingOp{sid, "C1", "category", id, "insert", payload(id), std::string("dev-other"), now});
            if (batch.size() == 1000) {
                if (!upsert_sync_operations(service, batch, "")) throw std::runtime_error("cloud");
                batch.clear();
            }
        }
    }
    ~Scene() {
        // Members are destroyed only after this body, so the pool and the cloud are released by
        // hand before the folder goes.
        pool.reset();
        cloud.reset();
        std::filesystem::remove_all(dir);
    }
    // Tells whether anything is left, not how much: the limit of 1 makes the result 0 or 1. A
    // listing that fails also gives 0.
    size_t pending() {
        auto lease = pool->acquire_connection();
        auto ops = sync::list_pending_sync_ops(*lease, "C1", 1);
        return ops ? ops->size() : 0;
    }
};

void BM_FirstCycle(benchmark::State& state) {
    // Drops the log lines, so that writing them does not weigh on the time.
    set_log_sink([](std::string_view) {});
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<Scene>();
        state.ResumeTiming();
        SyncCycleReport report;
        auto outcome = run_sync_cycle(*scene->pool, scene->client, "C1", scene->token, {}, &report);
        if (!outcome) state.SkipWithError(outcome.error().c_str());
        state.counters["pushed"] = static_cast<double>(report.accepted);
        state.counters["pulled"] = static_cast<double>(report.pulled);
        state.PauseTiming();
        // The scene is held by pointer so that its teardown happens here, with the clock paused.
        scene.reset();
        state.ResumeTiming();
    }
}
// Real time counts the waits for the cloud's answers, which the CPU time of this thread would
// miss.
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DrainBacklog(benchmark::State& state) {
    set_log_sink([](std::string_view) {});
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<Scene>();
        state.ResumeTiming();
        size_t cycles = 0, pushed = 0, pulled = 0;
        while (true) {
            // A new report for each cycle, since the totals below add its figures.
            SyncCycleReport report;
            auto outcome = run_sync_cycle(*scene->pool, scene->client, "C1", scene->token, {}, &report);
            if (!outcome) {
                state.SkipWithError(outcome.error().c_str());
                break;
            }
            ++cycles;
            pushed += report.accepted;
            // The records just pushed come back in the pull: 1,000 own and 10,000 others in the
            // first cycle, then 1,000 in each of the nine after it, 20,000 in all.
            pulled += report.pulled;
            // This check runs with the clock on, so its small query is part of the measured time.
            if (scene->pending() == 0) break;
        }
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["pushed"] = static_cast<double>(pushed);
        state.counters["pulled"] = static_cast<double>(pulled);
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrainBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

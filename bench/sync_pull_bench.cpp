// What the pull costs the cloud and the shop's line, counted by the fake cloud
// of the tests: rows and bytes that the journal serves per row written.
//
// `BM_SteadyCommerce/<interval ms>/<look-back>`: another device of the
// commerce writes one record every half second for ten minutes of the
// journal's time, and this server runs a cycle every interval (10 s and 1 s).
// The records carry their own reception stamps, so ten minutes of a shop take
// a few seconds here; the cycle itself reads no clock for its window. Gives the
// rows served whole per row written (`whole_per_written`), every row served,
// whole or narrowed to its id and stamp (`rows_per_written`), and the bytes
// served over the records' own JSON bytes (`bytes_ratio`).
//
// `BM_DrainBacklog/<look-back>`: 10,000 pending records of this device and
// 10,000 records of other devices in the journal, cycles until nothing is
// pending (ten cycles of a 1,000-record push): time, records pulled, rows and
// bytes served.
//
// The last argument is the look-back: 1 as a server runs (the cloud counts the
// window before the cursor, and its ids are asked for only when that count
// differs from the records known here), 2 asking for the window's ids at every
// cycle, 0 switched off; 0 and 2 through the benchmark hooks, to show what the
// look-back costs in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/log.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/look_back.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"
#include "server/startup.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using namespace tarveno;
using testing::FakeCloud;

std::string category_payload(const std::string& id, const std::string& at) {
    return nlohmann::json{{"id", id}, {"name", "Rayon " + id}, {"sort_order", 0}, {"updated_at", at}}.dump();
}

// The journal's text of an instant, as the cloud writes it (microseconds).
std::string journal_time(std::chrono::sys_time<std::chrono::microseconds> t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto us = (t - secs).count();
    std::string base = format_rfc3339(secs);  // "...T08:00:00+00:00"
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    return base.substr(0, 19) + frac + "+00:00";
}

// An empty database with commerce C1, and a fake cloud where a member of C1
// holds a token.
struct Scene {
    std::filesystem::path dir;
    std::unique_ptr<FakeCloud> cloud = std::make_unique<FakeCloud>();
    std::shared_ptr<DbPool> pool;
    CloudClient client;
    CloudClient service;
    std::string token;

    explicit Scene(const std::string& name) {
        dir = std::filesystem::temp_directory_path() /
              ("tarveno-pull-bench-" + name + "-" + std::to_string(getpid()));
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
        CloudConfig with_service = config;
        with_service.service_role_key = std::string(FakeCloud::kServiceKey);
        service = new_cloud_client(with_service);
        std::string user = cloud->add_user("awa@example.com", "secret-1");
        cloud->add_member("C1", user);
        token = cloud->issue_access_token(user);
        auto lease = pool->acquire_connection();
        if (!lease->exec("INSERT INTO commerces (id, name, currency, created_at) VALUES ('C1', 'Boutique', 'GNF', "
                         "'2026-01-01T00:00:00+00:00')"))
            throw std::runtime_error("commerce");
    }
    ~Scene() {
        pool.reset();
        cloud.reset();
        std::filesystem::remove_all(dir);
    }
    int64_t applied() {
        auto lease = pool->acquire_connection();
        auto n = db::query_i64(*lease, "SELECT COUNT(*) FROM sync_applied_ops WHERE commerce_id='C1'");
        return n && *n ? **n : -1;
    }
    size_t pending() {
        auto lease = pool->acquire_connection();
        auto ops = sync::list_pending_sync_ops(*lease, "C1", 1);
        return ops ? ops->size() : 0;
    }
};

void report_served(benchmark::State& state, const testing::ServedCounts& served, double written,
                   double written_bytes) {
    state.counters["requests"] = static_cast<double>(served.requests);
    state.counters["whole_rows"] = static_cast<double>(served.whole_rows);
    state.counters["id_rows"] = static_cast<double>(served.rows - served.whole_rows);
    state.counters["served_MB"] = static_cast<double>(served.bytes) / 1e6;
    if (written > 0) {
        state.counters["whole_per_written"] = static_cast<double>(served.whole_rows) / written;
        state.counters["rows_per_written"] = static_cast<double>(served.rows) / written;
    }
    if (written_bytes > 0) state.counters["bytes_ratio"] = static_cast<double>(served.bytes) / written_bytes;
}

constexpr std::chrono::milliseconds kWriteEvery{500};
constexpr std::chrono::minutes kSteadyRun{10};

void BM_SteadyCommerce(benchmark::State& state) {
    set_log_sink([](std::string_view) {});
    const auto interval = std::chrono::milliseconds(state.range(0));
    set_pull_look_back(state.range(1) != 0);
    set_look_back_count(state.range(1) != 2);
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene("steady");
        state.ResumeTiming();
        const auto start = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + std::chrono::hours(8));
        size_t written = 0;
        size_t written_bytes = 0;
        size_t cycles = 0;
        bool failed = false;
        auto run_cycle = [&] {
            auto outcome = run_sync_cycle(*scene.pool, scene.client, "C1", scene.token);
            ++cycles;
            if (!outcome && !failed) {
                failed = true;
                state.SkipWithError(outcome.error().c_str());
            }
        };
        for (auto at = std::chrono::milliseconds(0); at <= kSteadyRun && !failed; at += kWriteEvery) {
            const std::string stamp = journal_time(start + at);
            char id[48];
            std::snprintf(id, sizeof id, "SYN-%08zx-5e1d-4c2a-9f3b-%012zx", written, written * 7919);
            const std::string entity = "CAT-" + std::to_string(written);
            nlohmann::json row = {{"id", id},
                                  {"commerce_id", "C1"},
                                  {"entity_type", "category"},
                                  {"entity_id", entity},
                                  {"operation", "insert"},
                                  {"payload", category_payload(entity, stamp)},
                                  {"origin_device", "dev-caisse-2"},
                                  {"created_at", stamp},
                                  {"server_received_at", stamp}};
            const std::string text = row.dump();
            scene.cloud->insert_row("sync_operations", text);
            written_bytes += text.size();
            ++written;
            if (at.count() % interval.count() == 0) run_cycle();
        }
        run_cycle();
        const auto served = scene.cloud->served("sync_operations");
        state.PauseTiming();
        if (!failed && scene.applied() != static_cast<int64_t>(written))
            state.SkipWithError("records written and applied differ");
        state.counters["written"] = static_cast<double>(written);
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["record_bytes"] = written ? static_cast<double>(written_bytes) / written : 0;
        report_served(state, served, static_cast<double>(written), static_cast<double>(written_bytes));
        state.ResumeTiming();
    }
    set_pull_look_back(true);
    set_look_back_count(true);
}
BENCHMARK(BM_SteadyCommerce)
    ->ArgNames({"interval_ms", "look_back"})
    ->Args({10'000, 1})
    ->Args({10'000, 2})
    ->Args({10'000, 0})
    ->Args({1'000, 1})
    ->Args({1'000, 2})
    ->Args({1'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

constexpr int kBacklog = 10'000;

void BM_DrainBacklog(benchmark::State& state) {
    set_log_sink([](std::string_view) {});
    set_pull_look_back(state.range(0) != 0);
    set_look_back_count(state.range(0) != 2);
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<Scene>("drain");
        {
            auto lease = scene->pool->acquire_connection();
            if (!lease->exec("BEGIN")) throw std::runtime_error("begin");
            const std::string now = now_rfc3339();
            for (int i = 0; i < kBacklog; ++i) {
                std::string id = "CAT-L" + std::to_string(i);
                if (!sync::append_sync_op(*lease, "C1", "category", id, "insert", category_payload(id, now),
                                          "dev-local", now))
                    throw std::runtime_error("outbox");
            }
            if (!lease->exec("COMMIT")) throw std::runtime_error("commit");
        }
        {
            const std::string now = now_rfc3339();
            std::vector<PendingOp> batch;
            for (int i = 0; i < kBacklog; ++i) {
                std::string id = "CAT-R" + std::to_string(i);
                char sid[40];
                std::snprintf(sid, sizeof sid, "SYN-r%08d", i);
                batch.push_back(PendingOp{sid, "C1", "category", id, "insert", category_payload(id, now),
                                          std::string("dev-other"), now});
                if (batch.size() == 1000) {
                    if (!upsert_sync_operations(scene->service, batch, "")) throw std::runtime_error("cloud");
                    batch.clear();
                }
            }
        }
        scene->cloud->clear_calls();
        state.ResumeTiming();
        size_t cycles = 0, pushed = 0, pulled = 0;
        while (true) {
            SyncCycleReport report;
            auto outcome = run_sync_cycle(*scene->pool, scene->client, "C1", scene->token, {}, &report);
            if (!outcome) {
                state.SkipWithError(outcome.error().c_str());
                break;
            }
            ++cycles;
            pushed += report.accepted;
            pulled += report.pulled;
            if (scene->pending() == 0) break;
        }
        state.PauseTiming();
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["pushed"] = static_cast<double>(pushed);
        state.counters["pulled"] = static_cast<double>(pulled);
        report_served(state, scene->cloud->served("sync_operations"), 2.0 * kBacklog, 0);
        scene.reset();
        state.ResumeTiming();
    }
    set_pull_look_back(true);
    set_look_back_count(true);
}
BENCHMARK(BM_DrainBacklog)->ArgName("look_back")->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

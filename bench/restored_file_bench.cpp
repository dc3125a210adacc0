// What a restore costs to carry the live file's knowledge of its writes into
// the restored copy (sync::carry_write_knowledge), against the live file's
// size in values: the live file holds N values written (products, each
// remembered by its newest write) and one rank in ten of a setting's writes,
// the copy the same commerce without them. Beside it, in the same run, the
// baseline: the copy of the live file that a backup makes ("VACUUM INTO").
// `carry_ms`, `copy_ms` and `carry_over_copy`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/support/scratch_db.hpp"
#include "core/sync/restored_file.hpp"

namespace {

using namespace tarveno;

constexpr const char* kCommerce =
    "INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-1','Boutique','GNF','2026-01-01');";

std::string live_seed(int64_t values) {
    const std::string n = std::to_string(values);
    return std::string(kCommerce) +
           "WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE k < " + n +
           ") INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
           "SELECT 'COM-1', 'product', 'P-' || k, 'row', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', "
           "'+' || k || ' seconds'), 'SYN-' || k FROM i;"
           "WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE k < " + n +
           " / 10) INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting) "
           "SELECT 'COM-1', 'SYN-S' || k, 'setting', 'ticket_footer', strftime('%Y-%m-%dT%H:%M:%S+00:00', "
           "'2026-01-01', '+' || k || ' seconds'), strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || k || "
           "' seconds'), 0 FROM i;";
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_CarryWriteKnowledge(benchmark::State& state) {
    const int64_t values = state.range(0);
    bench::ScratchDb live("restored-live", live_seed(values));
    bench::ScratchDb copy("restored-copy", kCommerce);
    const std::string live_path = live.conn().path();
    const std::string vacuum_path = live_path + ".copie";
    double carry_ms = 0, copy_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bench::check(sync::carry_write_knowledge(copy.conn(), live_path));
        carry_ms = ms_since(start);
        state.SetIterationTime(carry_ms / 1000.0);
        std::filesystem::remove(vacuum_path);
        start = std::chrono::steady_clock::now();
        bench::check(live.conn().exec("VACUUM INTO '" + vacuum_path + "'"));
        copy_ms = ms_since(start);
    }
    std::filesystem::remove(vacuum_path);
    state.counters["carry_ms"] = carry_ms;
    state.counters["copy_ms"] = copy_ms;
    state.counters["carry_over_copy"] = carry_ms / copy_ms;
}
BENCHMARK(BM_CarryWriteKnowledge)
    ->ArgName("values")
    ->Arg(1'000)
    ->Arg(300'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The drain of an outbox after one long chain of writes of one setting: N
// edits of the ticket's footer, each through the core function that its
// route calls, on a till whose clock ran 30 hours ahead and was set right
// before its last 3 edits (those are stamped first); or, as a control, under
// a right clock throughout (`set_back` 0). Each edit replaces the one before
// it, which has not left: the footer's last edit and the N audit lines
// wait. Timed: pages of list_push_batch (1,000 records, as the
// synchronisation cycle asks) each followed by the mark of its records as
// synced in one transaction, until nothing waits (`total_ms`,
// `us_per_record`, `pages`); the edits are not timed. `PUSH_CHAIN_EDITS` replaces the list of
// N (comma-separated).
//
// `BM_PushDrainWithRefused`: the same footer edited N times (1,000 and
// 10,000) under a right clock, then every footer record that waits refused
// by the relay (its next try an hour away; the last edit alone, the others
// replaced) and the N audit lines never refused. Timed: the drain of what
// may leave, pages of 1,000 as above, until nothing due waits (`total_ms`,
// `us_per_record` over 2N, `sent`, `pages`).
//
// `BM_RefusedRowsDrain`: N edits (10,000) of R settings in turn (one row, or
// 1,000 rows), each edit's record refused by the relay as soon as it is
// made (its next try an hour away), as a till whose member lost the right
// keeps editing: timed apart, the edits with their refusals (`edits_ms`)
// and, two hours later, once every wait has passed, the drain of what
// waits (`drain_ms`, `waiting` records before it, `sent`, `pages`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "core/commerce/settings.hpp"
#include "core/sync/outbox.hpp"
#include "bench/support/scratch_db.hpp"

namespace {

using namespace tarveno;

const MemberContext kOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};
constexpr int64_t kPage = 1000;
constexpr size_t kEditsAfterSetBack = 3;

using bench::check;

// A migrated shop file: the owner and the ticket's footer.
constexpr std::string_view kShopSql =
    "INSERT INTO commerces (id, name, created_at) VALUES ('COM-1', 'Boutique', '2026-01-01T00:00:00+00:00');"
    "INSERT INTO accounts (id, name) VALUES ('USR-O', 'Awa');"
    "INSERT INTO memberships (id, account_id, commerce_id, role, created_at) VALUES "
    "('MBR-O', 'USR-O', 'COM-1', 'Propriétaire', '2026-01-01T00:00:00+00:00');"
    "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', 'V0', "
    "'2026-01-01T00:00:00+00:00');";

// The edits, the clock `ahead` of the system's until the last 3.
void edit_footer(db::Connection& c, size_t edits, std::chrono::hours ahead) {
    set_clock_for_tests([ahead] { return std::chrono::system_clock::now() + ahead; });
    for (size_t i = 1; i <= edits; ++i) {
        if (i + kEditsAfterSetBack == edits + 1) set_clock_for_tests({});
        std::string value = "V";
        value += std::to_string(i);
        check(set_setting(c, kOwner, {"ticket_footer", std::move(value)}));
    }
    set_clock_for_tests({});
}

// Pushes page after page, each marked synced, until nothing waits; gives the
// pages and the records pushed. `later` moves the push's clock ahead.
std::pair<size_t, size_t> drain(db::Connection& c, std::chrono::hours later = std::chrono::hours(0)) {
    size_t pages = 0;
    size_t records = 0;
    while (true) {
        const std::string now = format_rfc3339(now_utc() + later);
        auto page = sync::list_push_batch(c, "COM-1", kPage, now);
        if (!page) throw std::runtime_error(page.error().text);
        if (page->empty()) return {pages, records};
        std::vector<std::string> ids;
        ids.reserve(page->size());
        for (const sync::PendingOp& op : *page) ids.push_back(op.id);
        // One transaction for the page's marks, as the cycle records a push's answer.
        auto txn = db::Txn::begin(c);
        if (!txn) throw std::runtime_error(txn.error().text);
        auto marked = sync::mark_sync_ops_synced(c, ids, now);
        if (!marked) throw std::runtime_error(marked.error().text);
        check(txn->commit());
        if (*marked == 0) throw std::runtime_error("a page listed again records already marked");
        ++pages;
        records += ids.size();
    }
}

void BM_PushChainDrain(benchmark::State& state) {
    const auto edits = static_cast<size_t>(state.range(0));
    const bool set_back = state.range(1) != 0;
    for (auto _ : state) {
        bench::ScratchDb shop("push-chain-" + std::to_string(edits) + (set_back ? "-set-back" : "-right"), kShopSql);
        db::Connection& c = shop.conn();
        edit_footer(c, edits, set_back ? std::chrono::hours(30) : std::chrono::hours(0));
        const auto start = std::chrono::steady_clock::now();
        const auto [pages, records] = drain(c);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records"] = static_cast<double>(records);
        state.counters["pages"] = static_cast<double>(pages);
        state.counters["total_ms"] = seconds * 1e3;
        state.counters["us_per_record"] = records == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(records);
    }
}

void BM_PushDrainWithRefused(benchmark::State& state) {
    const auto edits = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        bench::ScratchDb shop("push-refused-" + std::to_string(edits), kShopSql);
        db::Connection& c = shop.conn();
        edit_footer(c, edits, std::chrono::hours(0));
        {
            // The relay refused every footer record; each may go again in an hour.
            auto txn = db::Txn::begin(c);
            if (!txn) throw std::runtime_error(txn.error().text);
            const std::string retry_at = format_rfc3339(now_utc() + std::chrono::hours(1));
            db::Stmt st = c.prepare("SELECT id FROM sync_operations WHERE entity_type = 'setting'");
            std::vector<std::string> ids;
            while (st.step().value_or(false)) ids.push_back(st.text(0));
            for (const std::string& id : ids) check(sync::mark_sync_op_refused(c, "COM-1", id, retry_at));
            check(txn->commit());
        }
        const auto start = std::chrono::steady_clock::now();
        const auto [pages, records] = drain(c);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["sent"] = static_cast<double>(records);
        state.counters["pages"] = static_cast<double>(pages);
        state.counters["total_ms"] = seconds * 1e3;
        state.counters["us_per_record"] = seconds * 1e6 / static_cast<double>(2 * edits);
    }
}
BENCHMARK(BM_PushDrainWithRefused)
    ->ArgNames({"refused"})
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RefusedRowsDrain(benchmark::State& state) {
    const auto edits = static_cast<size_t>(state.range(0));
    const auto rows = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        bench::ScratchDb shop("refused-rows-" + std::to_string(edits) + "-" + std::to_string(rows), kShopSql);
        db::Connection& c = shop.conn();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < edits; ++i) {
            // Appended rather than prepended to: g++ 12 misreads a prepend
            // as an overlapping copy (-Wrestrict).
            std::string key = "bench_";
            key += std::to_string(i % rows);
            std::string value = "V";
            value += std::to_string(i);
            check(set_setting(c, kOwner, {std::move(key), std::move(value)}));
            auto id = db::query_text(c, "SELECT id FROM sync_operations WHERE entity_type = 'setting' "
                                        "ORDER BY rowid DESC LIMIT 1");
            if (!id || !*id) throw std::runtime_error("no record of the edit");
            const std::string retry_at = format_rfc3339(now_utc() + std::chrono::hours(1));
            check(sync::mark_sync_op_refused(c, "COM-1", **id, retry_at));
        }
        const double edit_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto waiting = db::query_i64(c, "SELECT count(*) FROM sync_operations WHERE synced_at IS NULL");
        if (!waiting || !*waiting) throw std::runtime_error("no count of what waits");
        const auto drain_start = std::chrono::steady_clock::now();
        const auto [pages, records] = drain(c, std::chrono::hours(2));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
        state.SetIterationTime(edit_seconds + seconds);
        state.counters["edits_ms"] = edit_seconds * 1e3;
        state.counters["drain_ms"] = seconds * 1e3;
        state.counters["waiting"] = static_cast<double>(**waiting);
        state.counters["sent"] = static_cast<double>(records);
        state.counters["pages"] = static_cast<double>(pages);
    }
}
BENCHMARK(BM_RefusedRowsDrain)
    ->ArgNames({"edits", "rows"})
    ->Args({10000, 1})
    ->Args({10000, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void edit_counts(benchmark::internal::Benchmark* b) {
    std::vector<int64_t> counts = {1000, 10000, 50000};
    if (const char* asked = std::getenv("PUSH_CHAIN_EDITS")) {
        counts.clear();
        std::stringstream list(asked);
        for (std::string n; std::getline(list, n, ',');) counts.push_back(std::stoll(n));
    }
    for (const int64_t n : counts) {
        b->Args({n, 1});
        b->Args({n, 0});
    }
}
BENCHMARK(BM_PushChainDrain)
    ->ArgNames({"edits", "set_back"})
    ->Apply(edit_counts)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The cost of an edit of a value whose writes wait for their verdict (a
// setting, a member's role) against how often that value was edited before:
// each edit goes through the core function that its route calls, on one
// connection of a migrated file, and is timed alone. `sent`: every 100
// edits, their records go to the cloud and come back with their reception
// time, applied as a pull applies them (each edit's rank is then settled);
// `unsent`: the records stay pending, as on a till that writes without a
// line. The median of the first 500 edits against the median of the last 500
// (`first_ms`, `last_ms`, `last_over_first`); the pull-backs are not timed.
// `GUARDED_EDITS` sets the number of edits (12,000 of the setting; a quarter
// of that of the role); `GUARDED_EDITS_PLANS` prints every statement of the
// last edit with its query plan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "core/commerce/settings.hpp"
#include "core/members/membership.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/outbox.hpp"
#include "bench/support/scratch_db.hpp"

namespace {

using namespace tarveno;

const MemberContext kOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};

using bench::check;

// A migrated shop file: the owner, a cashier and the ticket's footer.
constexpr std::string_view kShopSql =
    "INSERT INTO commerces (id, name, created_at) VALUES ('COM-1', 'Boutique', '2026-01-01T00:00:00+00:00');"
    "INSERT INTO accounts (id, name) VALUES ('USR-O', 'Awa'), ('USR-C', 'Coumba');"
    "INSERT INTO memberships (id, account_id, commerce_id, role, created_at) VALUES "
    "('MBR-O', 'USR-O', 'COM-1', 'Propriétaire', '2026-01-01T00:00:00+00:00'),"
    "('MBR-C', 'USR-C', 'COM-1', 'Caissier', '2026-01-01T00:00:00+00:00');"
    "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', 'V0', "
    "'2026-01-01T00:00:00+00:00');";

// The pending records sent and pulled back: marked synced, then applied as
// a pull applies them, with their reception time.
void send_and_pull_back(db::Connection& conn) {
    auto pending = sync::list_pending_sync_ops(conn, "COM-1", 100000);
    if (!pending) throw std::runtime_error(pending.error().text);
    std::vector<std::string> ids;
    const std::string received = now_rfc3339();
    for (sync::PendingOp& op : *pending) {
        ids.push_back(op.id);
        op.received_at = received;
    }
    auto marked = sync::mark_sync_ops_synced(conn, ids, received);
    if (!marked) throw std::runtime_error(marked.error().text);
    check(sync::apply::apply_remote_batch(conn, *pending));
}

// The statements that one edit runs, as SQLite's trace gives them.
int note_statement(unsigned, void* context, void* statement, void*) {
    auto* seen = static_cast<std::vector<std::string>*>(context);
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
        seen->emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

// Runs `edit` with every statement traced, then prints each with its plan.
template <class Edit>
void print_plans(db::Connection& c, Edit&& edit) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &note_statement, &seen);
    edit();
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    for (const std::string& sql : seen) {
        std::printf("%s\n", sql.c_str());
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c.raw(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        }
        sqlite3_finalize(st);
    }
}

double median_ms(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

size_t edits_asked(size_t fallback) {
    if (const char* n = std::getenv("GUARDED_EDITS")) return static_cast<size_t>(std::stoul(n));
    return fallback;
}

template <class Edit>
void run_edits(benchmark::State& state, const std::string& name, size_t edits, Edit edit) {
    const bool sent = state.range(0) != 0;
    constexpr size_t kWindow = 500;
    for (auto _ : state) {
        bench::ScratchDb shop(name + (sent ? "-sent" : "-unsent"), kShopSql);
        db::Connection& c = shop.conn();
        std::vector<double> ms;
        ms.reserve(edits);
        for (size_t i = 1; i <= edits; ++i) {
            if (i == edits && std::getenv("GUARDED_EDITS_PLANS") != nullptr) {
                print_plans(c, [&] { edit(c, i); });
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            edit(c, i);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (sent && i % 100 == 0) send_and_pull_back(c);
        }
        const size_t window = std::min(kWindow, edits / 2);
        const double first = median_ms({ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(window)});
        const double last = median_ms({ms.end() - static_cast<std::ptrdiff_t>(window), ms.end()});
        state.counters["edits"] = static_cast<double>(edits);
        state.counters["first_ms"] = first;
        state.counters["last_ms"] = last;
        state.counters["last_over_first"] = last / first;
    }
}

void BM_SettingEdits(benchmark::State& state) {
    run_edits(state, "setting", edits_asked(12000), [](db::Connection& c, size_t i) {
        std::string value = "V";
        value += std::to_string(i);
        check(set_setting(c, kOwner, {"ticket_footer", std::move(value)}));
    });
}
BENCHMARK(BM_SettingEdits)->ArgName("sent")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RoleEdits(benchmark::State& state) {
    static const char* const kRoles[] = {"Vendeur", "Comptable", "Caissier"};
    run_edits(state, "role", edits_asked(12000) / 4, [](db::Connection& c, size_t i) {
        check(members::change_member_role(c, kOwner, {"MBR-C", kRoles[i % 3]}));
    });
}
BENCHMARK(BM_RoleEdits)->ArgName("sent")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Another shop's synchronisation while busy shops ask for theirs. The server
// program runs in web mode over the tests' fake cloud, whose journal holds
// the calls of account A's commerces ("CA<k>-<n>", k for the account) for a
// while. Commerce COM-B, of another account, has one record to push and one
// record of another device to pull; its member sends a request every second.
// Meanwhile A's members ask about their commerces:
//   BM_CycleTurns/busy      one account, 40 commerces each asking every 2 s,
//                           nothing pending, journal calls of 10 s
//   BM_CycleTurns/many      one account, 900 commerces each with a record to
//                           push, asking at 20 a second, calls of 10 s
//   BM_CycleTurns/many3     three accounts of 300 such commerces each
// COM-B's member starts 3 s (busy) or 15 s (many, many3) after A's.
// Counters: the seconds from then until COM-B's record reached the cloud and
// until the cloud's record reached COM-B (-1: not within the run's 90 s,
// counted from A's start), the slowest answer to any member, the most
// threads that the server ran, and how many of A's commerces saw a journal
// call.
//
// Run from a Release build: build/bench/bench/cycle_turns_bench. With
// CYCLE_TURNS_BENCH_SERVER naming another server program (the build before a
// change), that program is measured too, in the same run, beside ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_program.hpp"
#include "bench/support/web_shop.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarveno::bench::ask;

const std::string kJournal = "/rest/v1/sync_operations";
constexpr auto kRunLimit = std::chrono::seconds(90);

struct Scenario {
    const char* name;
    int accounts;
    int commerces;        // per account
    bool pending;         // each of A's commerces has a record to push
    int every_ms;         // each commerce asks this often (0: all of them at asks_per_s)
    int asks_per_s;       // the asks of every account together, when every_ms is 0
    int call_seconds;     // journal calls of A's commerces
    int head_start_s;     // A asks alone this long before COM-B's member starts
};

const Scenario kScenarios[] = {
    {"busy", 1, 40, false, 2000, 0, 10, 3},
    {"many", 1, 900, true, 0, 20, 10, 15},
    {"many3", 3, 300, true, 0, 20, 10, 15},
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "cycle_turns_bench: %s\n", what);
        std::abort();
    }
}

std::string commerce_of(int account, int n) {
    return "CA" + std::to_string(account) + "-" + std::to_string(n);
}
std::string email_of(int account) { return "compte" + std::to_string(account) + "@boutique.test"; }

const std::string kRecordB =
    R"({"id":"SYN-B1","commerce_id":"COM-B","entity_type":"category","entity_id":"CAT-B1","operation":"insert",)"
    R"("payload":"{\"id\":\"CAT-B1\",\"name\":\"Rayon B\"}","origin_device":"autre",)"
    R"("created_at":"2026-01-01T00:00:00+00:00","server_received_at":"2026-01-01T00:00:00.000001+00:00"})";

void prepare_database(const std::string& path, const Scenario& s) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    std::string sql = "BEGIN;"
                      "INSERT INTO commerces (id, name, currency, created_at) VALUES "
                      "('COM-B','Boutique B','GNF','2026-01-01T00:00:00+00:00');"
                      "INSERT INTO accounts (id, name, email) VALUES ('USR-B','Binta','binta@boutique.test');"
                      "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
                      "VALUES ('MBR-B','USR-B','COM-B','Vendeur','Actif','2026-01-01T00:00:00+00:00',1);"
                      "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
                      "created_at) VALUES ('SYN-B0','COM-B','category','CAT-B0','insert',"
                      "'{\"id\":\"CAT-B0\",\"name\":\"Rayon\"}','2026-01-01T00:00:00+00:00');";
    for (int k = 0; k < s.accounts; ++k) {
        const std::string user = "USR-A" + std::to_string(k);
        sql += "INSERT INTO accounts (id, name, email) VALUES ('" + user + "','Compte','" + email_of(k) + "');";
        for (int n = 0; n < s.commerces; ++n) {
            const std::string c = commerce_of(k, n);
            sql += "INSERT INTO commerces (id, name, currency, created_at) VALUES ('" + c +
                   "','Boutique','GNF','2026-01-01T00:00:00+00:00');";
            sql += "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
                   "VALUES ('MBR-" + c + "','" + user + "','" + c +
                   "','Propriétaire','Actif','2026-01-01T00:00:00+00:00',1);";
            if (s.pending)
                sql += "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
                       "created_at) VALUES ('SYN-" + c + "','" + c + "','category','CAT-" + c + "','insert',"
                       "'{\"id\":\"CAT-" + c + "\",\"name\":\"Rayon\"}','2026-01-01T00:00:00+00:00');";
        }
    }
    sql += "COMMIT;";
    check((*conn)->exec(sql).has_value(), "fixtures");
}

size_t thread_count(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

bool has_category_b1(const std::string& db) {
    auto conn = tarveno::open_pooled_connection(db);
    if (!conn) return false;
    auto n = tarveno::db::query_i64(**conn, "SELECT COUNT(*) FROM categories WHERE id='CAT-B1'");
    return n && n->value_or(0) > 0;
}

bool cloud_has_b0(const tarveno::testing::FakeCloud& cloud) {
    for (const auto& row : cloud.rows("sync_operations"))
        if (row.find("\"SYN-B0\"") != std::string::npos) return true;
    return false;
}

void run_turns(benchmark::State& state, const char* program) {
    const Scenario& s = kScenarios[state.range(0)];
    state.SetLabel(s.name);
    for (auto _ : state) {
        tarveno::testing::FakeCloud cloud;
        const std::string user_b = cloud.add_user("binta@boutique.test", "motdepasse");
        cloud.add_member("COM-B", user_b, "Vendeur");
        const std::string token_b = cloud.issue_access_token(user_b);
        cloud.insert_row("sync_operations", kRecordB);
        std::vector<std::string> tokens;
        for (int k = 0; k < s.accounts; ++k) {
            const std::string user = cloud.add_user(email_of(k), "motdepasse");
            for (int n = 0; n < s.commerces; ++n) cloud.add_member(commerce_of(k, n), user);
            tokens.push_back(cloud.issue_access_token(user));
        }
        tarveno::testing::Fault held = tarveno::testing::Fault::delayed(std::chrono::seconds(s.call_seconds));
        held.when([](const tarveno::testing::RecordedCall& call) {
            return call.query.find("commerce_id=eq.CA") != std::string::npos ||
                   call.body.find("\"commerce_id\":\"CA") != std::string::npos;
        });
        cloud.set_fault(kJournal, held);

        const std::string dir = tarveno::bench::bench_temp_dir("cycle-turns");
        const std::string db = dir + "/bench.db";
        prepare_database(db, s);
        {
            tarveno::bench::ServerProgram server(program, db, dir, tarveno::bench::web_mode_env(cloud, "COM-B"));
            const auto start = Clock::now();
            std::atomic<bool> done{false};
            std::mutex lock;
            double slowest = 0;
            auto note = [&](const std::pair<int, double>& answer) {
                std::lock_guard hold(lock);
                slowest = std::max(slowest, answer.second);
            };
            std::vector<std::thread> askers;
            if (s.every_ms > 0) {
                // One asker per commerce, spread over the interval.
                for (int k = 0; k < s.accounts; ++k)
                    for (int n = 0; n < s.commerces; ++n)
                        askers.emplace_back([&, k, n] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(s.every_ms * n / s.commerces));
                            while (!done.load()) {
                                note(ask(server.port(), "GET", "/api/ventes", "", tokens[k],
                                         "x-commerce-id: " + commerce_of(k, n) + "\r\n"));
                                std::this_thread::sleep_for(std::chrono::milliseconds(s.every_ms));
                            }
                        });
            } else {
                // Commerce after commerce, the accounts in turn, at the given
                // rate; each ask on a thread of its own, so that a slow answer
                // does not slow the rate.
                askers.emplace_back([&] {
                    std::vector<std::thread> flights;
                    const auto gap = std::chrono::microseconds(1'000'000 / s.asks_per_s);
                    auto next = Clock::now();
                    for (int i = 0; !done.load(); ++i) {
                        const int k = i % s.accounts;
                        const int n = (i / s.accounts) % s.commerces;
                        flights.emplace_back([&, k, n] {
                            note(ask(server.port(), "GET", "/api/ventes", "", tokens[k],
                                     "x-commerce-id: " + commerce_of(k, n) + "\r\n"));
                        });
                        next += gap;
                        std::this_thread::sleep_until(next);
                    }
                    for (auto& t : flights) t.join();
                });
            }
            // A's commerces take the threads first (and, asking at a rate,
            // fill the queue).
            std::this_thread::sleep_for(std::chrono::seconds(s.head_start_s));
            const auto b_start = Clock::now();
            double pushed = -1;
            double pulled = -1;
            size_t most_threads = 0;
            while (Clock::now() - start < kRunLimit && (pushed < 0 || pulled < 0)) {
                note(ask(server.port(), "GET", "/api/ventes", "", token_b, "x-commerce-id: COM-B\r\n"));
                const double t = std::chrono::duration<double>(Clock::now() - b_start).count();
                if (pushed < 0 && cloud_has_b0(cloud)) pushed = t;
                if (pulled < 0 && has_category_b1(db)) pulled = t;
                most_threads = std::max(most_threads, thread_count(server.pid()));
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            done = true;
            for (auto& t : askers) t.join();
            std::set<std::string> cycled;
            for (const auto& call : cloud.calls_to(kJournal)) {
                const auto at = call.query.find("commerce_id=eq.CA");
                if (at == std::string::npos) continue;
                const auto from = at + std::string("commerce_id=eq.").size();
                cycled.insert(call.query.substr(from, call.query.find('&', from) - from));
            }
            state.counters["other_pushed_s"] = pushed;
            state.counters["other_pulled_s"] = pulled;
            state.counters["members_slowest_ms"] = slowest;
            state.counters["server_threads_most"] = static_cast<double>(most_threads);
            state.counters["busy_commerces_cycled"] = static_cast<double>(cycled.size());
        }
        std::filesystem::remove_all(dir);
    }
}

void BM_CycleTurns(benchmark::State& state) { run_turns(state, TARVENO_SERVER_BIN); }
BENCHMARK(BM_CycleTurns)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CycleTurnsOther(benchmark::State& state) {
    const char* other = std::getenv("CYCLE_TURNS_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("CYCLE_TURNS_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
        return;
    }
    run_turns(state, other);
}
BENCHMARK(BM_CycleTurnsOther)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

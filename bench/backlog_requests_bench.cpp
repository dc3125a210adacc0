// Members' requests while the background cycle carries a backlog. The server
// program runs in web mode over the tests' fake cloud, which takes a second
// to store each push; its commerce COM-A holds 40 pending photos of 1.2 MB
// (one push each), and its materialisation task pushes them page after page.
// Once that cycle is pushing, 24 members of COM-A and one member of COM-B
// (nothing pending) each send GET /api/ventes at once with a fresh cloud
// token, more requests than the blocking pool has threads on most machines.
// Counters: the slowest answer and the count of 408s of COM-A's members, the
// status and time of COM-B's member.
//
// Run from a Release build: build/bench/bench/backlog_requests_bench. With
// BACKLOG_REQUESTS_BENCH_SERVER naming another server program (the build
// before a change), that program is measured too, in the same run, beside
// ours.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/server_program.hpp"
#include "bench/support/web_shop.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using tarveno::bench::ask;

constexpr int kMembers = 24;
constexpr int kPhotos = 40;
constexpr size_t kPhotoBytes = 1'200'000;
const std::string kJournal = "/rest/v1/sync_operations";
const std::string kServiceEmail = "synchro@boutique.test";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "backlog_requests_bench: %s\n", what);
        std::abort();
    }
}

std::string member_email(int i) { return std::string("vendeur").append(std::to_string(i)).append("@boutique.test"); }
// The member's commerce: the last one belongs to COM-B.
std::string member_commerce(int i) { return i < kMembers ? "COM-A" : "COM-B"; }

// Two commerces, their members (each may work on the web), and COM-A's
// backlog: products photographed while the cloud was away, not pushed yet.
void prepare_database(const std::string& path) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    std::string sql =
        "INSERT INTO commerces (id, name, currency, created_at) VALUES "
        "('COM-A','Boutique A','GNF','2026-01-01T00:00:00+00:00'),"
        "('COM-B','Boutique B','GNF','2026-01-01T00:00:00+00:00');";
    for (int i = 0; i <= kMembers; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO accounts (id, name, email) VALUES ('USR-" + n + "','Vendeur " + n + "','" +
               member_email(i) + "');";
        sql += "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
               "VALUES ('MBR-" + n + "','USR-" + n + "','" + member_commerce(i) +
               "','Vendeur','Actif','2026-01-01T00:00:00+00:00',1);";
    }
    check((*conn)->exec(sql).has_value(), "fixtures");
    // A photo as a data URL of the size asked for: its bytes do not matter
    // to the push, only their number.
    const std::string head = "data:image/png;base64,";
    const std::string photo = std::string(head).append(kPhotoBytes - head.size(), 'A');
    for (int i = 0; i < kPhotos; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = std::string("PRD-").append(n);
        const nlohmann::json payload = {{"id", id},      {"code", std::string("P").append(n)}, {"name", "Pagne"},
                                        {"price", 500},  {"cost", 300},                        {"photo_path", photo},
                                        {"updated_at", "2026-01-01T00:00:00+00:00"}};
        check(tarveno::db::execute(**conn,
                                   "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                                   "payload, created_at) VALUES (?1, 'COM-A', 'product', ?2, 'upsert', ?3, ?4)",
                                   std::string("SYN-P").append(n), id, payload.dump(),
                                   std::string("2026-01-01T00:00:").append(i < 10 ? "0" : "").append(n).append("+00:00"))
                  .has_value(),
              "backlog");
    }
}

void run_backlog(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        tarveno::testing::FakeCloud cloud;
        std::vector<std::string> tokens;
        for (int i = 0; i <= kMembers; ++i) {
            const std::string user = cloud.add_user(member_email(i), "motdepasse");
            cloud.add_member(member_commerce(i), user, "Vendeur");
            tokens.push_back(cloud.issue_access_token(user));
        }
        cloud.add_member("COM-A", cloud.add_user(kServiceEmail, "secret-svc"));
        tarveno::testing::Fault slow_push = tarveno::testing::Fault::delayed(std::chrono::seconds(1));
        slow_push.when([](const tarveno::testing::RecordedCall& call) { return call.method == "POST"; });
        cloud.set_fault(kJournal, slow_push);

        const std::string dir = tarveno::bench::bench_temp_dir("backlog-requests");
        const std::string db = dir + "/bench.db";
        prepare_database(db);
        {
            tarveno::bench::ServerProgram server(
                program, db, dir,
                std::vector<std::string>{"TARVENO_BIND=127.0.0.1", "TARVENO_COMMERCE_ID=COM-A",
                                         "TARVENO_POLL_SECS=1", "SUPABASE_URL=" + cloud.url(),
                                         "SUPABASE_ANON_KEY=" + std::string(cloud.kAnonKey),
                                         "TARVENO_SYNC_EMAIL=" + kServiceEmail, "TARVENO_SYNC_PASSWORD=secret-svc"});
            // The background cycle is pushing the backlog.
            bool pushing = false;
            for (int i = 0; i < 600 && !pushing; ++i) {
                for (const auto& call : cloud.calls_to(kJournal)) pushing = pushing || call.method == "POST";
                if (!pushing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            check(pushing, "the background cycle never pushed");

            std::vector<std::pair<int, double>> answers(tokens.size());
            std::vector<std::thread> senders;
            for (size_t i = 0; i < tokens.size(); ++i)
                senders.emplace_back([&, i] {
                    answers[i] = ask(server.port(), "GET", "/api/ventes", "", tokens[i],
                                     "x-commerce-id: " + member_commerce(static_cast<int>(i)) + "\r\n");
                });
            for (auto& t : senders) t.join();

            double slowest = 0;
            int timed_out = 0;
            int other = 0;
            for (int i = 0; i < kMembers; ++i) {
                slowest = std::max(slowest, answers[i].second);
                timed_out += answers[i].first == 408;
                other += answers[i].first != 200 && answers[i].first != 408;
            }
            state.counters["members_slowest_ms"] = slowest;
            state.counters["members_408"] = timed_out;
            state.counters["members_other_failures"] = other;
            state.counters["other_commerce_status"] = answers[kMembers].first;
            state.counters["other_commerce_ms"] = answers[kMembers].second;
        }
        std::filesystem::remove_all(dir);
    }
}

void BM_BacklogRequests(benchmark::State& state) { run_backlog(state, TARVENO_SERVER_BIN); }
BENCHMARK(BM_BacklogRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BacklogRequestsOther(benchmark::State& state) {
    const char* other = std::getenv("BACKLOG_REQUESTS_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("BACKLOG_REQUESTS_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
        return;
    }
    run_backlog(state, other);
}
BENCHMARK(BM_BacklogRequestsOther)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

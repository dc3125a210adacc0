// Shops' synchronisation while other shops' cloud calls are held. The server
// program runs over the tests' fake cloud, which holds the journal calls of
// the busy commerces ("CA<k>-<n>", k for the account, or "H<n>") for a while.
//
// BM_CycleTurns: web mode. Commerce COM-B, of another account, has one record
// to push and one record of another device to pull; its member sends a
// request every second. Meanwhile the busy accounts' members ask about their
// commerces:
//   busy      one account, 40 commerces each asking every 2 s, nothing
//             pending, journal calls of 10 s
//   many      one account, 900 commerces each with a record to push, asking
//             at 20 a second, calls of 10 s
//   many3     three accounts of 300 such commerces each
//   newcomer  100 accounts of one commerce each, each asking every 2 s,
//             nothing pending, calls of 10 s
// In newcomer each account's member asks from an address of its own (the
// rate limit counts per address); in the others they share one. COM-B's
// member starts 3 s (busy), 15 s (many, many3) or 30 s (newcomer) after the
// others. Counters: the seconds from then until COM-B's record
// reached the cloud and until the cloud's record reached COM-B (-1: not
// within the run, counted from the busy accounts' start: 90 s, 120 s for
// newcomer), the slowest answer to any member, the most threads that the
// server ran, and how many of the busy commerces saw a journal call.
//
// BM_CashierBesideHeldShops: web mode. An owner's account asks, 20 times a
// second, for 900 commerces (a record to push each, journal calls held 10 s)
// and, 22 s into each round of them, for shop S0001; a cashier of another
// account sells in S0001 every 2 s for 100 s (the owner's asks from 200
// addresses, the cashier's from another). Counters: the sales made and
// those in the cloud by the run's end (120 s), the slowest and the median
// time from a sale's answer to its record in the cloud (a sale still out
// counts the time until the run's end), the most threads of the server.
//
// BM_LocalHeldCommerces: local mode, a poll interval of 10 s. Seven linked
// commerces, six of which ("H1" to "H6") have their journal calls held 30 s;
// a record is written in the healthy one every 2 s for 100 s. Counters: the
// records written and those in the cloud by the run's end (120 s), the
// slowest and the median time from a record's write to the cloud, the most
// threads of the server.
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
#include <map>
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

struct Scenario {
    const char* name;
    int accounts;
    int commerces;        // per account
    bool pending;         // each of A's commerces has a record to push
    int every_ms;         // each commerce asks this often (0: all of them at asks_per_s)
    int asks_per_s;       // the asks of every account together, when every_ms is 0
    int call_seconds;     // journal calls of A's commerces
    int head_start_s;     // A asks alone this long before COM-B's member starts
    int run_seconds;      // the run, from A's start
    bool own_addresses;   // each account's members ask from an address of their own
};

const Scenario kScenarios[] = {
    {"busy", 1, 40, false, 2000, 0, 10, 3, 90, false},
    {"many", 1, 900, true, 0, 20, 10, 15, 90, false},
    {"many3", 3, 300, true, 0, 20, 10, 15, 90, false},
    {"newcomer", 100, 1, false, 2000, 0, 10, 30, 120, true},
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
// The header line that names the machine a member asks from (the rate limit
// counts per address).
std::string address_of(int n) {
    return "x-forwarded-for: 10.0." + std::to_string(1 + n / 200) + "." + std::to_string(n % 200) + "\r\n";
}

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
                const int all = s.accounts * s.commerces;
                for (int k = 0; k < s.accounts; ++k)
                    for (int n = 0; n < s.commerces; ++n)
                        askers.emplace_back([&, k, n] {
                            std::this_thread::sleep_for(
                                std::chrono::milliseconds(s.every_ms * (k * s.commerces + n) / all));
                            const std::string fields = "x-commerce-id: " + commerce_of(k, n) + "\r\n" +
                                                       (s.own_addresses ? address_of(k) : std::string());
                            while (!done.load()) {
                                note(ask(server.port(), "GET", "/api/ventes", "", tokens[k], fields));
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
            while (Clock::now() - start < std::chrono::seconds(s.run_seconds) && (pushed < 0 || pulled < 0)) {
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

// The times (seconds) from each record's write to its arrival in the cloud,
// and the run's end for those still out: the slowest and the median.
struct Arrivals {
    std::vector<double> written;  // seconds from the run's start
    std::vector<double> arrived;  // the same, -1 while out

    void count(benchmark::State& state, const std::string& what, double end) const {
        std::vector<double> waits;
        size_t in = 0;
        for (size_t i = 0; i < written.size(); ++i) {
            const bool came = i < arrived.size() && arrived[i] >= 0;
            if (came) ++in;
            waits.push_back((came ? arrived[i] : end) - written[i]);
        }
        std::sort(waits.begin(), waits.end());
        state.counters[what + "_made"] = static_cast<double>(written.size());
        state.counters[what + "_in_cloud"] = static_cast<double>(in);
        state.counters[what + "_slowest_s"] = waits.empty() ? 0 : waits.back();
        state.counters[what + "_median_s"] = waits.empty() ? 0 : waits[waits.size() / 2];
    }
    // The cloud holds `n` of the records (pushed in the order written) at `t`.
    void seen(size_t n, double t) {
        arrived.resize(written.size(), -1);
        for (size_t i = 0; i < n && i < arrived.size(); ++i)
            if (arrived[i] < 0) arrived[i] = t;
    }
};

size_t cloud_rows_with(const tarveno::testing::FakeCloud& cloud, const std::vector<std::string>& parts) {
    size_t n = 0;
    for (const auto& row : cloud.rows("sync_operations")) {
        bool all = true;
        for (const auto& p : parts) all = all && row.find(p) != std::string::npos;
        if (all) ++n;
    }
    return n;
}

constexpr int kOwnerCommerces = 900;
constexpr int kShopAt = 440;  // the owner's ask for S0001 in each round (22 s in at 20 a second)

void prepare_cashier_database(const std::string& path) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    std::string sql =
        "BEGIN;"
        "INSERT INTO commerces (id, name, currency, created_at) VALUES "
        "('S0001','Boutique S0001','GNF','2026-01-01T00:00:00+00:00');"
        "INSERT INTO accounts (id, name, email) VALUES ('USR-C','Coumba','caisse@boutique.test');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
        "VALUES ('MBR-C','USR-C','S0001','Vendeur','Actif','2026-01-01T00:00:00+00:00',1);"
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
        "VALUES ('CS-C','S0001','CAI-1','USR-C','open','2026-01-01T00:00:00+00:00');"
        "INSERT INTO products (id, commerce_id, code, name, stock, price) "
        "VALUES ('P-1','S0001','C1','Produit',1e12,100);"
        "INSERT INTO accounts (id, name, email) VALUES ('USR-O','Patron','" + email_of(0) + "');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
        "VALUES ('MBR-O','USR-O','S0001','Propriétaire','Actif','2026-01-01T00:00:00+00:00',1);";
    for (int n = 0; n < kOwnerCommerces; ++n) {
        const std::string c = commerce_of(0, n);
        sql += "INSERT INTO commerces (id, name, currency, created_at) VALUES ('" + c +
               "','Boutique','GNF','2026-01-01T00:00:00+00:00');";
        sql += "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
               "VALUES ('MBR-" + c + "','USR-O','" + c + "','Propriétaire','Actif','2026-01-01T00:00:00+00:00',1);";
        sql += "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
               "created_at) VALUES ('SYN-" + c + "','" + c + "','category','CAT-" + c + "','insert',"
               "'{\"id\":\"CAT-" + c + "\",\"name\":\"Rayon\"}','2026-01-01T00:00:00+00:00');";
    }
    sql += "COMMIT;";
    check((*conn)->exec(sql).has_value(), "fixtures");
}

// The journal calls of the busy commerces ("CA…" or "H…") held `seconds`.
void hold_busy_calls(tarveno::testing::FakeCloud& cloud, int seconds, const std::string& prefix) {
    tarveno::testing::Fault held = tarveno::testing::Fault::delayed(std::chrono::seconds(seconds));
    held.when([prefix](const tarveno::testing::RecordedCall& call) {
        return call.query.find("commerce_id=eq." + prefix) != std::string::npos ||
               call.body.find("\"commerce_id\":\"" + prefix) != std::string::npos;
    });
    cloud.set_fault(kJournal, held);
}

void run_cashier(benchmark::State& state, const char* program) {
    state.SetLabel("cashier");
    for (auto _ : state) {
        tarveno::testing::FakeCloud cloud;
        const std::string cashier = cloud.add_user("caisse@boutique.test", "motdepasse");
        cloud.add_member("S0001", cashier, "Vendeur");
        const std::string token_c = cloud.issue_access_token(cashier);
        const std::string owner = cloud.add_user(email_of(0), "motdepasse");
        cloud.add_member("S0001", owner);
        for (int n = 0; n < kOwnerCommerces; ++n) cloud.add_member(commerce_of(0, n), owner);
        const std::string token_o = cloud.issue_access_token(owner);
        hold_busy_calls(cloud, 10, "CA");

        const std::string dir = tarveno::bench::bench_temp_dir("cycle-turns-cashier");
        const std::string db = dir + "/bench.db";
        prepare_cashier_database(db);
        {
            tarveno::bench::ServerProgram server(program, db, dir, tarveno::bench::web_mode_env(cloud, "S0001"));
            const auto start = Clock::now();
            auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
            std::atomic<bool> done{false};
            std::thread owner_asks([&] {
                std::vector<std::thread> flights;
                const auto gap = std::chrono::microseconds(1'000'000 / 20);
                auto next = Clock::now();
                for (int i = 0; !done.load(); ++i) {
                    const int n = i % (kOwnerCommerces + 1);
                    const std::string c = n == kShopAt ? "S0001" : commerce_of(0, n < kShopAt ? n : n - 1);
                    flights.emplace_back([&, c, i] {
                        (void)ask(server.port(), "GET", "/api/ventes", "", token_o,
                                  "x-commerce-id: " + c + "\r\n" + address_of(i % 200));
                    });
                    next += gap;
                    std::this_thread::sleep_until(next);
                }
                for (auto& t : flights) t.join();
            });
            std::mutex lock;
            Arrivals sales;
            // A sale every 2 s, each on a thread of its own (a sale's request
            // may wait for its cycle); its time is its answer's.
            std::thread selling([&] {
                std::vector<std::thread> flights;
                auto next = Clock::now();
                while (since() < 100) {
                    flights.emplace_back([&] {
                        const auto [status, ms] = ask(server.port(), "POST", "/api/ventes",
                                                      tarveno::bench::kShopSale, token_c,
                                                      "x-commerce-id: S0001\r\n" + address_of(1000));
                        if (status / 100 == 2) {
                            std::lock_guard hold(lock);
                            sales.written.push_back(since());
                        }
                    });
                    next += std::chrono::seconds(2);
                    std::this_thread::sleep_until(next);
                }
                for (auto& t : flights) t.join();
            });
            size_t most_threads = 0;
            while (since() < 120) {
                const size_t in = cloud_rows_with(cloud, {"\"entity_type\":\"sale\"", "\"commerce_id\":\"S0001\""});
                {
                    std::lock_guard hold(lock);
                    sales.seen(in, since());
                }
                most_threads = std::max(most_threads, thread_count(server.pid()));
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            const double end = since();
            done = true;
            selling.join();
            owner_asks.join();
            sales.count(state, "sales", end);
            state.counters["server_threads_most"] = static_cast<double>(most_threads);
        }
        std::filesystem::remove_all(dir);
    }
}

const std::vector<std::string> kHeldLocal = {"H1", "H2", "H3", "H4", "H5", "H6"};

void prepare_local_database(const std::string& path, tarveno::testing::FakeCloud& cloud) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    const std::string user = cloud.add_user("awa@boutique.test", "motdepasse");
    std::string sql = "BEGIN;";
    std::vector<std::string> all = kHeldLocal;
    all.push_back("S1");
    for (const std::string& c : all) {
        cloud.add_member(c, user);
        sql += "INSERT INTO commerces (id, name, currency, created_at) VALUES ('" + c +
               "','Boutique','GNF','2026-01-01T00:00:00+00:00');";
        sql += "INSERT INTO settings (key, commerce_id, value) VALUES ('_cloud_email','" + c +
               "','awa@boutique.test'),('_cloud_refresh_token','" + c + "','" + cloud.issue_refresh_token(user) +
               "');";
        sql += "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
               "created_at) VALUES ('SYN-" + c + "','" + c + "','category','CAT-" + c + "','insert',"
               "'{\"id\":\"CAT-" + c + "\",\"name\":\"Rayon\"}','2026-01-01T00:00:00+00:00');";
    }
    sql += "COMMIT;";
    check((*conn)->exec(sql).has_value(), "fixtures");
}

void run_local(benchmark::State& state, const char* program) {
    state.SetLabel("local");
    for (auto _ : state) {
        tarveno::testing::FakeCloud cloud;
        const std::string dir = tarveno::bench::bench_temp_dir("cycle-turns-local");
        const std::string db = dir + "/bench.db";
        prepare_local_database(db, cloud);
        hold_busy_calls(cloud, 30, "H");
        {
            tarveno::bench::ServerProgram server(
                program, db, dir,
                std::vector<std::string>{"TARVENO_LOCAL=1", "TARVENO_BIND=127.0.0.1", "TARVENO_POLL_SECS=10",
                                         "SUPABASE_URL=" + cloud.url(),
                                         "SUPABASE_ANON_KEY=" + std::string(cloud.kAnonKey)});
            const auto start = Clock::now();
            auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
            auto conn = tarveno::open_pooled_connection(db);
            check(conn.has_value(), "open beside the server");
            Arrivals records;
            size_t most_threads = 0;
            auto next_write = Clock::now();
            while (since() < 120) {
                if (since() < 100 && Clock::now() >= next_write) {
                    char id_text[16];
                    std::snprintf(id_text, sizeof id_text, "REC-%05zu", records.written.size());
                    const std::string id = id_text;
                    const bool ok =
                        (*conn)
                            ->exec("INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                                   "payload, created_at) VALUES ('" + id + "','S1','category','CAT-" + id +
                                   "','insert','{\"id\":\"CAT-" + id + "\",\"name\":\"Rayon\"}',"
                                   "'2026-01-01T00:00:01+00:00')")
                            .has_value();
                    if (ok) records.written.push_back(since());
                    next_write += std::chrono::seconds(2);
                }
                records.seen(cloud_rows_with(cloud, {"\"id\":\"REC-"}), since());
                most_threads = std::max(most_threads, thread_count(server.pid()));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            records.count(state, "healthy_records", since());
            state.counters["server_threads_most"] = static_cast<double>(most_threads);
        }
        std::filesystem::remove_all(dir);
    }
}

const char* other_program(benchmark::State& state) {
    const char* other = std::getenv("CYCLE_TURNS_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("CYCLE_TURNS_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
    }
    return other;
}

void BM_CashierBesideHeldShops(benchmark::State& state) { run_cashier(state, TARVENO_SERVER_BIN); }
BENCHMARK(BM_CashierBesideHeldShops)->Iterations(1)->Unit(benchmark::kSecond);
void BM_CashierBesideHeldShopsOther(benchmark::State& state) {
    if (const char* other = other_program(state)) run_cashier(state, other);
}
BENCHMARK(BM_CashierBesideHeldShopsOther)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LocalHeldCommerces(benchmark::State& state) { run_local(state, TARVENO_SERVER_BIN); }
BENCHMARK(BM_LocalHeldCommerces)->Iterations(1)->Unit(benchmark::kSecond);
void BM_LocalHeldCommercesOther(benchmark::State& state) {
    if (const char* other = other_program(state)) run_local(state, other);
}
BENCHMARK(BM_LocalHeldCommercesOther)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CycleTurns(benchmark::State& state) { run_turns(state, TARVENO_SERVER_BIN); }
BENCHMARK(BM_CycleTurns)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CycleTurnsOther(benchmark::State& state) {
    if (const char* other = other_program(state)) run_turns(state, other);
}
BENCHMARK(BM_CycleTurnsOther)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

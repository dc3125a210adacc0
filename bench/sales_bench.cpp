// POST /api/ventes of 10-line cash sales through the real server program
// (spawned on a fresh database, loopback only) at 8, 32 and 128 keep-alive
// connections: sales per second, p50 and p99 latency; beside it the ceiling
// of this machine's SQLite: the same rows written by prepared statements in
// one IMMEDIATE transaction per sale, with no HTTP, decoding or checks.
//
// Run from a Release build: build/bench/bench/sales_bench. Each benchmark
// runs its whole load once (manual time) and reports its figures as counters.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/base/db.hpp"
#include "core/base/ids.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/server_program.hpp"
#include "core/base/migrations.hpp"
#include "core/sales/sale.hpp"
#include "server/db_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarveno::db::Connection;

constexpr int kLines = 10;

std::string temp_dir() {
    return tarveno::bench::bench_temp_dir("sales-bench");
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "sales_bench: %s\n", what);
        std::abort();
    }
}

// A migrated database with one commerce (GNF), its owner (PIN 12345678)
// with an open cash session, and ten products with a large stock.
void prepare_database(const std::string& path) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    auto pin = tarveno::hash_secret("12345678");
    check(pin.has_value(), "hash");
    std::string sql =
        "INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-1','Boutique','GNF','2026-01-01T00:00:00+00:00');"
        "INSERT INTO accounts (id, name, pin_hash) VALUES ('USR-O','Awa','" + *pin + "');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) "
        "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2026-01-01T00:00:00+00:00');"
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
        "VALUES ('CS-1','COM-1','CAI-1','USR-O','open','2026-01-01T00:00:00+00:00');";
    for (int i = 0; i < kLines; ++i) {
        sql += "INSERT INTO products (id, commerce_id, code, name, stock, price) VALUES ('P-" + std::to_string(i) +
               "','COM-1','C" + std::to_string(i) + "','Produit " + std::to_string(i) + "',1e12,100);";
    }
    check((*conn)->exec(sql).has_value(), "fixtures");
}

std::string sale_body() {
    std::string body = "{\"items\":[";
    for (int i = 0; i < kLines; ++i) {
        if (i) body += ",";
        body += "{\"product_id\":\"P-" + std::to_string(i) + "\",\"product_code\":\"C" + std::to_string(i) +
                "\",\"product_name\":\"Produit " + std::to_string(i) + "\",\"qty\":2,\"unit_price\":150}";
    }
    body += "],\"payments\":[{\"mode_label\":\"Espèces\",\"amount\":3000}],\"discount\":0}";
    return body;
}

// ---- The loopback client and the server program (bench/support/) ---------------

using Client = tarveno::bench::HttpClient;

using Server = tarveno::bench::BenchServer;

// Sales per run (SALES_BENCH_SALES overrides the default of 4000).
const int kSalesPerRun = [] {
    const char* v = std::getenv("SALES_BENCH_SALES");
    return v ? std::max(100, std::atoi(v)) : 4000;
}();

using tarveno::bench::percentile;

// SALES_BENCH_TRACE set: every statement traced below is printed to the
// standard error, marked "locked" when it runs inside the write transaction.
const bool kPrintStatements = std::getenv("SALES_BENCH_TRACE") != nullptr;

// What one connection's sales cost in statements and in writer-lock time,
// from SQLite's own trace: every statement begun, those begun inside the
// write transaction ("BEGIN IMMEDIATE" to "COMMIT", both counted), and the
// time from the start of "BEGIN IMMEDIATE" to the end of "COMMIT" (the lock
// itself is taken just before and given back just after). Statements run by
// triggers are not counted.
struct WriteTrace {
    int64_t statements = 0;
    int64_t locked_statements = 0;
    double locked_ms = 0;
    bool in_write = false;
    Clock::time_point began;

    void attach(Connection& conn) {
        sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &WriteTrace::callback, this);
    }
    static int callback(unsigned type, void* ctx, void* p, void* x) {
        auto& t = *static_cast<WriteTrace*>(ctx);
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (type == SQLITE_TRACE_STMT) {
            if (std::string_view(static_cast<const char*>(x)).starts_with("--")) return 0;
            ++t.statements;
            if (kPrintStatements) std::fprintf(stderr, "%s %s\n", t.in_write ? "locked" : "free", std::string(sql).c_str());
            if (sql == "BEGIN IMMEDIATE") {
                t.in_write = true;
                t.began = Clock::now();
            }
            if (t.in_write) ++t.locked_statements;
        } else if (type == SQLITE_TRACE_PROFILE && t.in_write && (sql == "COMMIT" || sql == "ROLLBACK")) {
            t.locked_ms += std::chrono::duration<double, std::milli>(Clock::now() - t.began).count();
            t.in_write = false;
        }
        return 0;
    }
    void report(benchmark::State& state, int sales, double seconds) const {
        state.counters["stmts_per_sale"] = static_cast<double>(statements) / sales;
        state.counters["locked_stmts_per_sale"] = static_cast<double>(locked_statements) / sales;
        state.counters["locked_us_per_sale"] = locked_ms * 1000.0 / sales;
        // The share of the run during which a write transaction was open.
        state.counters["lock_busy"] = locked_ms / 1000.0 / seconds;
    }
};

// Rate of the ceiling program in this run, once measured (the ratio of the
// server's rate to it is reported beside the server's figures).
double g_ceiling_rate = 0;

void BM_HttpSales(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int per_connection = std::max(20, kSalesPerRun / connections);
    // A fresh server and database for each level, so that each writes the
    // same number of sales into a file of the same size.
    Server s("sales-bench", "SALES_BENCH_SERVER", prepare_database);
    const std::string body = sale_body();
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(connections);
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                Client client(s.port());
                latencies[c].reserve(per_connection);
                for (int i = 0; i < per_connection; ++i) {
                    auto t0 = Clock::now();
                    int status = client.post("/api/ventes", body, s.cookie());
                    auto t1 = Clock::now();
                    if (status != 200) {
                        ++refused;
                        if (status == 0) return;
                        continue;
                    }
                    latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        state.counters["sales_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        state.counters["not_200"] = refused.load();
        if (g_ceiling_rate > 0) state.counters["ceiling_ratio"] = static_cast<double>(all.size()) / seconds / g_ceiling_rate;
    }
}

// The ceiling: the rows of one 10-line cash sale and its two change records,
// written by cached prepared statements in one IMMEDIATE transaction.
void BM_SqliteCeiling(benchmark::State& state) {
    const std::string dir = temp_dir();
    const std::string db = dir + "/ceiling.db";
    prepare_database(db);
    auto opened = tarveno::open_pooled_connection(db);
    check(opened.has_value(), "open");
    Connection& conn = **opened;
    WriteTrace trace;
    trace.attach(conn);
    const std::string payload(2600, 'x');  // about the size of a 10-line sale record
    const std::string small_payload(300, 'x');  // a cash movement's or an audit line's record
    const int sales = kSalesPerRun;
    std::vector<double> latencies;
    latencies.reserve(sales);
    for (auto _ : state) {
        auto start = Clock::now();
        for (int n = 0; n < sales; ++n) {
            auto t0 = Clock::now();
            auto txn = tarveno::db::Txn::begin(conn);
            check(txn.has_value(), "begin");
            const std::string sale_id = tarveno::new_prefixed_id("SAL-");
            const std::string now = "2026-12-12T08:00:00.123+00:00";
            const std::string ref = "VTE-5AK-" + std::to_string(100000 + n);
            check(tarveno::db::execute(conn,
                                       "INSERT INTO sales (id, commerce_id, ref, cash_session_id, client_id, seller_id, state,"
                                       " subtotal, discount, total, received, remaining, created_at, updated_at, idempotency_key, request_hash)"
                                       " VALUES (?1,'COM-1',?2,'CS-1',NULL,'USR-O','Payée',3000,0,3000,3000,0,?3,?3,NULL,NULL)",
                                       sale_id, ref, now)
                      .has_value(),
                  "sale");
            for (int i = 0; i < kLines; ++i) {
                const std::string product = "P-" + std::to_string(i);
                check(tarveno::db::execute(conn,
                                           "INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, variant,"
                                           " unit_name, qty, unit_price, orig_price, line_total, unit_factor)"
                                           " VALUES (?1,?2,?3,'C','Produit',NULL,NULL,2,150,NULL,300,1)",
                                           tarveno::new_prefixed_id("SIT-"), sale_id, product)
                          .has_value(),
                      "item");
                check(tarveno::db::execute(conn, "UPDATE products SET stock = stock - ?2 WHERE id = ?1 AND commerce_id = 'COM-1'",
                                           product, 2.0)
                          .has_value(),
                      "stock");
                check(tarveno::db::execute(conn,
                                           "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at)"
                                           " VALUES (?1,'COM-1',?2,NULL,-2,'sale',?3,?4)",
                                           tarveno::new_prefixed_id("STM-"), product, ref, now)
                          .has_value(),
                      "movement");
            }
            check(tarveno::db::execute(conn,
                                       "INSERT INTO sale_payments (id, sale_id, treasury_account_id, mode_label, amount)"
                                       " VALUES (?1,?2,NULL,'Espèces',3000)",
                                       tarveno::new_prefixed_id("PAY-"), sale_id)
                      .has_value(),
                  "payment");
            const std::string cmv = tarveno::new_prefixed_id("CMV-");
            check(tarveno::db::execute(conn,
                                       "INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, detail, mode_label,"
                                       " amount, seller_id, created_at, root_type, root_id)"
                                       " VALUES (?1,'CS-1','COM-1',?2,'Vente','Produit ×10','Comptant',3000,'USR-O',?3,'sale',?4)",
                                       cmv, ref, now, sale_id)
                      .has_value(),
                  "cash");
            const std::string audit = tarveno::new_prefixed_id("AUD-");
            check(tarveno::db::execute(conn,
                                       "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail,"
                                       " entity_ref, amount, created_at) VALUES (?1,'COM-1','USR-O','Awa','sale',?2,?3,3000,?4)",
                                       audit, "Vente " + ref, sale_id, "2026-12-12T08:00:00Z")
                      .has_value(),
                  "audit");
            for (const auto& [type, id] : {std::pair<std::string, std::string>{"cash_movement", cmv},
                                           {"sale", sale_id},
                                           {"audit", audit}}) {
                check(tarveno::db::execute(conn,
                                           "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload,"
                                           " origin_device, created_at) VALUES (?1,'COM-1',?2,?3,'insert',?4,'dev',?5)",
                                           tarveno::new_prefixed_id("SYN-"), type, id, type == "sale" ? payload : small_payload, now)
                              .has_value(),
                          "outbox");
            }
            check(txn->commit().has_value(), "commit");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["sales_per_s"] = sales / seconds;
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        trace.report(state, sales, seconds);
        g_ceiling_rate = sales / seconds;
    }
    opened->reset();
    std::filesystem::remove_all(dir);
}
// The 10-line cash sale that the core benchmarks write, by the owner.
tarveno::sales::CreateSaleInput core_sale() {
    tarveno::sales::CreateSaleInput in;
    for (int i = 0; i < kLines; ++i) {
        tarveno::sales::SaleItemInput item;
        item.product_id = "P-" + std::to_string(i);
        item.product_code = "C";
        item.product_name = "Produit";
        item.qty = 2;
        item.unit_price = 150;
        in.items.push_back(item);
    }
    in.payments.push_back({std::nullopt, "Espèces", 3000});
    return in;
}

const tarveno::MemberContext kOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};

// create_sale itself on one connection, no HTTP: what the checks, the
// reference number and the change records cost beside the ceiling.
void BM_CoreCreateSale(benchmark::State& state) {
    const std::string dir = temp_dir();
    const std::string db = dir + "/core.db";
    prepare_database(db);
    auto opened = tarveno::open_pooled_connection(db);
    check(opened.has_value(), "open");
    WriteTrace trace;
    trace.attach(**opened);
    const tarveno::sales::CreateSaleInput in = core_sale();
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int n = 0; n < kSalesPerRun; ++n) {
            auto t0 = Clock::now();
            check(tarveno::sales::create_sale(**opened, kOwner, in).has_value(), "create_sale");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["sales_per_s"] = kSalesPerRun / seconds;
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        trace.report(state, kSalesPerRun, seconds);
    }
    opened->reset();
    std::filesystem::remove_all(dir);
}

// create_sale on 8 threads, each with its own pooled connection, as the
// server's workers run it: the writer lock's hold per sale is the serial
// part of the rate, and each transaction starts after other connections
// wrote (SQLite then drops the connection's page cache).
void BM_CoreCreateSaleConcurrent(benchmark::State& state) {
    const int threads_count = static_cast<int>(state.range(0));
    const int per_thread = std::max(20, kSalesPerRun / threads_count);
    const std::string dir = temp_dir();
    const std::string db = dir + "/core.db";
    prepare_database(db);
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<WriteTrace> traces(threads_count);
    for (int t = 0; t < threads_count; ++t) {
        auto opened = tarveno::open_pooled_connection(db);
        check(opened.has_value(), "open");
        conns.push_back(std::move(*opened));
        traces[t].attach(*conns.back());
    }
    const tarveno::sales::CreateSaleInput in = core_sale();
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(threads_count);
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int t = 0; t < threads_count; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < per_thread; ++n) {
                    auto t0 = Clock::now();
                    check(tarveno::sales::create_sale(*conns[t], kOwner, in).has_value(), "create_sale");
                    latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        const int sales = static_cast<int>(all.size());
        state.counters["sales_per_s"] = sales / seconds;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
        WriteTrace total;
        for (const auto& t : traces) {
            total.statements += t.statements;
            total.locked_statements += t.locked_statements;
            total.locked_ms += t.locked_ms;
        }
        total.report(state, sales, seconds);
        if (g_ceiling_rate > 0) state.counters["ceiling_ratio"] = sales / seconds / g_ceiling_rate;
    }
    conns.clear();
    std::filesystem::remove_all(dir);
}
// The ceiling runs first, so that the figures after it can give their ratio to it.
BENCHMARK(BM_SqliteCeiling)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreCreateSale)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreCreateSaleConcurrent)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpSales)->Arg(8)->Arg(32)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

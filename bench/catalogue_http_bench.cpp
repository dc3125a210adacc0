// GET /api/catalogue through the real server program (spawned on a fresh
// database, loopback only) over a generated commerce of 20,000 and of
// 300,000 products (identifiers in random order, as the server draws them),
// a quarter of them with 3 units, 2 variants and a cell code: latency of
// several requests on one keep-alive connection (p50, p99), the answer's size, and the server's memory: resident size when idle
// (after generation, start and warm-up requests) against its peak while
// the catalogue is requested (VmHWM, reset through clear_refs after the
// warm-up), as a ratio of the answer's size; the ratio above the resident
// size at start is printed beside it.
//
// Run from a Release build: build/bench/bench/catalogue_http_bench.
// CATALOGUE_BENCH_SERVER names another server program to measure (an older
// build, for a before/after comparison on one machine); TARVENO_BENCH_KEEP
// keeps the generated database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/base/db.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/server_program.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "catalogue_http_bench: %s\n", what);
        std::abort();
    }
}

// 32 hexadecimal digits that look random but are a function of `n` alone
// (two rounds of a 64-bit mixer), so each run generates the same database.
std::string scrambled_hex(uint64_t n) {
    auto mix = [](uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    };
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(mix(n + 1)),
                  static_cast<unsigned long long>(mix(mix(n + 1))));
    return out;
}

// A migrated database with one commerce, its owner (PIN 12345678) and
// `products` active products; every fourth has 3 units, 2 variants and a
// cell code, and a barcode of its own.
void prepare_database(const std::string& path, int products) {
    auto opened = tarveno::open_pooled_connection(path);
    check(opened.has_value(), "open");
    tarveno::db::Connection& conn = **opened;
    check(tarveno::run_core_migrations(conn).has_value(), "migrations");
    auto pin = tarveno::hash_secret("12345678");
    check(pin.has_value(), "hash");
    check(conn.exec("INSERT INTO commerces (id, name, currency, created_at) VALUES "
                    "('COM-1','Boutique','GNF','2026-01-01T00:00:00+00:00');"
                    "INSERT INTO accounts (id, name, pin_hash) VALUES ('USR-O','Awa','" +
                    *pin +
                    "');"
                    "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) "
                    "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2026-01-01T00:00:00+00:00');"
                    "INSERT INTO categories (id, commerce_id, name) VALUES ('CAT-1','COM-1','Épicerie');"
                    "BEGIN")
              .has_value(),
          "fixtures");
    for (int i = 0; i < products; ++i) {
        // Identifiers in no particular order, as the server draws them (random
        // hexadecimal): the child rows of consecutive products are far apart
        // in the child tables' indexes.
        const std::string id = "PRD-" + scrambled_hex(static_cast<uint64_t>(i));
        // The name's number in 64 bits: i * 7919 passes the range of an int
        // past 271,000 products.
        const int64_t name_number = static_cast<int64_t>(i) * 7919 % products;
        const bool rich = i % 4 == 0;
        check(tarveno::db::execute(
                  conn,
                  "INSERT INTO products (id, commerce_id, code, name, category_id, base_unit, stock,"
                  " stock_min, cost, price, active, barcode) VALUES"
                  " (?1,'COM-1',?2,?3,'CAT-1','u',?4,5,?5,?6,1,?7)",
                  id, "C" + std::to_string(i), "Produit « " + std::to_string(name_number) + " »",
                  static_cast<double>(i % 97) + 0.5, 1000.0 + i % 13, 1500.0 + i % 17,
                  rich ? std::optional<std::string>(std::to_string(2000000000000 + i))
                       : std::optional<std::string>())
                  .has_value(),
              "product");
        if (!rich) continue;
        const char* units[] = {"paquet", "carton", "palette"};
        for (int u = 0; u < 3; ++u) {
            check(tarveno::db::execute(
                      conn,
                      "INSERT INTO product_units (id, product_id, name, factor, price, sort_order,"
                      " barcode) VALUES (?1,?2,?3,?4,?5,?6,NULL)",
                      id + "-U" + std::to_string(u), id, units[u], 6.0 * (u + 1), 9000.0 * (u + 1), u)
                      .has_value(),
                  "unit");
        }
        const char* variants[] = {"Rouge", "Bleu"};
        for (int v = 0; v < 2; ++v) {
            check(tarveno::db::execute(
                      conn,
                      "INSERT INTO product_variants (id, product_id, value, stock, price, barcode,"
                      " sort_order) VALUES (?1,?2,?3,?4,NULL,NULL,?5)",
                      id + "-V" + std::to_string(v), id, variants[v], 3.0 + v, v)
                      .has_value(),
                  "variant");
        }
        check(tarveno::db::execute(
                  conn,
                  "INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode)"
                  " VALUES (?1,?2,'carton','Rouge',?3)",
                  id + "-C", id, std::to_string(3000000000000 + i))
                  .has_value(),
              "cell code");
    }
    check(conn.exec("COMMIT").has_value(), "commit");
}

// ---- The loopback client and the server program (bench/support/) ---------------

using Client = tarveno::bench::HttpClient;

using Server = tarveno::bench::BenchServer;

// A "Vm...:" figure of /proc/<pid>/status, in bytes.
double status_bytes(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
    }
    return 0;
}

// Resets VmHWM to the current resident size.
void reset_peak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
}

using tarveno::bench::percentile;

void BM_CatalogueHttp(benchmark::State& state) {
    const int products = static_cast<int>(state.range(0));
    const int requests = products > 100000 ? 10 : 40;
    // The connection stays on one worker thread: the warm-up requests bring
    // its pooled connection, statements and heap to their steady state, so
    // that idle is what the server keeps between requests.
    const int warm_up =
        static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) * (products > 100000 ? 1 : 2);
    Server s("catalogue-bench", "CATALOGUE_BENCH_SERVER",
             [&](const std::string& db) { prepare_database(db, products); });
    Client client(s.port());
    std::string answer;
    const double rss_started = status_bytes(s.pid(), "VmRSS");
    for (int i = 0; i < warm_up; ++i)
        check(client.request("GET", "/api/catalogue", "", s.cookie(), &answer) == 200, "warm-up");
    check(answer.find("\"produits\":[") != std::string::npos, "catalogue answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double rss_idle = status_bytes(s.pid(), "VmRSS");
    reset_peak(s.pid());
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < requests; ++i) {
            auto t0 = Clock::now();
            int status = client.request("GET", "/api/catalogue", "", s.cookie(), &answer);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            check(status == 200, "catalogue status");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double peak = status_bytes(s.pid(), "VmHWM");
    const double size = static_cast<double>(answer.size());
    state.counters["answer_MB"] = size / 1e6;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["rss_start_MB"] = rss_started / 1e6;
    state.counters["rss_idle_MB"] = rss_idle / 1e6;
    state.counters["rss_peak_MB"] = peak / 1e6;
    // Peak above idle, in answer sizes (target: below 2).
    state.counters["peak_over_idle_x"] = (peak - rss_idle) / size;
    state.counters["peak_over_start_x"] = (peak - rss_started) / size;
    std::fprintf(stderr,
                 "catalogue of %d products: answer %.1f MB, p50 %.1f ms, p99 %.1f ms, RSS started %.1f MB,"
                 " idle %.1f MB, peak %.1f MB, peak above idle %.2fx the answer (above start %.2fx)\n",
                 products, size / 1e6, percentile(latencies, 0.5), percentile(latencies, 0.99),
                 rss_started / 1e6, rss_idle / 1e6, peak / 1e6, (peak - rss_idle) / size,
                 (peak - rss_started) / size);
}
BENCHMARK(BM_CatalogueHttp)
    ->Arg(20000)
    ->Arg(300000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

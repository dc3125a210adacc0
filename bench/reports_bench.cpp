// The dashboard, the 30-day period report and one evaluation of every alert
// rule over a commerce of 20,000 products and 200,000 sales spread over a
// year (two lines and one payment each, a return in fifty, a credit in
// twenty, a cash session a day), with a smaller commerce beside it. Before
// timing, each call is run once under a statement trace and the query plan
// of every statement must reach its rows through an index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/alerts/evaluate.hpp"
#include "core/alerts/rules.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/period_report.hpp"
#include "server/db_pool.hpp"

namespace {

using namespace tarveno;

// Fills a temporary SQLite database once and times three read calls on commerce C1. The three
// benchmarks share the database through fixture(), whose first use pins the clock to kNow,
// migrates the schema and fills both commerces. Every date in the data is counted back from that
// same instant, so the periods reported hold the same rows on each run. Each benchmark wraps its
// call in a lambda, hands it to check_plans and only then enters the timed loop.
constexpr int kProducts = 20'000;
constexpr int kSales = 200'000;
constexpr const char* kNow = "2025-12-31T18:00:00Z";

// For steps whose failure leaves nothing worth measuring: prints the step and the error, then ends
// the process with code 1.
void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().text.c_str());
        std::exit(1);
    }
}

// Rounds down to whole seconds, because the sales are spaced by fractions of a second.
std::string time_text(TimePoint t) {
    return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
}

// Needs a migrated schema and a commerce id not yet used. Nearly all ids start with c, which lets
// two commerces share the tables without clashing. Parents are inserted before the rows that refer
// to them, and one transaction around everything avoids a commit per row.
void fill_commerce(db::Connection& conn, const std::string& c, int products, int sales) {
    must(conn.exec("BEGIN"), "begin");
    must(db::execute(conn, "INSERT INTO commerces (id, name, currency) VALUES (?1, ?1, 'GNF')", c),
         "commerce");
    // The two accounts are shared by both commerces, so the second call finds them already there
    // and IGNORE lets it pass.
    must(db::execute(conn,
                     "INSERT OR IGNORE INTO accounts (id, name) VALUES ('A-bench', 'Vendeur'), "
                     "('A-bench2', 'Vendeuse')"),
         "account");
    must(db::execute(conn,
                     "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES (?1 || '-M', "
                     "'A-bench', ?1, 'Propriétaire')",
                     c),
         "membership");
    must(alerts::seed_default_alert_rules(conn, c), "rules");
    for (int k = 0; k < 40; ++k)
        must(db::execute(conn,
                         "INSERT INTO categories (id, commerce_id, name) VALUES (?1 || '-cat' || ?2, ?1, ?3)",
                         c, int64_t{k}, "Rayon " + std::to_string(k)),
             "category");
    const char* names[] = {"Riz", "Huile", "Sucre", "Savon", "Lait", "Farine", "Pagne", "Thé"};
    for (int i = 0; i < products; ++i) {
        // Multiples of 50 get stock ?2 % 4, which for them is 0 or 2 (product 50 gets 2, product
        // 100 gets 0), under the minimum of 5; the others hold 10 to 39. Multiples of 500 are
        // priced at 90, below their cost of 100. Multiples of 40 are inactive, and as the category
        // is also ?2 % 40, category 0 holds inactive products only.
        must(db::execute(
                 conn,
                 "INSERT INTO products (id, commerce_id, code, name, category_id, stock, stock_min, cost, "
                 "price, active, created_at) VALUES (?1 || '-P' || ?2, ?1, 'P' || ?2, ?3, ?1 || '-cat' || "
                 "(?2 % 40), CASE WHEN ?2 % 50 = 0 THEN ?2 % 4 ELSE 10 + ?2 % 30 END, 5, 100, ?4, ?5, "
                 "'2024-06-01T00:00:00+00:00')",
                 c, int64_t{i}, std::string(names[i % 8]) + " " + std::to_string(i),
                 i % 500 == 0 ? 90.0 : 150.0, int64_t{i % 40 == 0 ? 0 : 1}),
             "product");
    }
    for (int i = 0; i < 2000; ++i)
        must(
            db::execute(conn,
                        "INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES (?1 || '-K' || ?2, "
                        "?1, 'Client ' || ?2, 20000)",
                        c, int64_t{i}),
            "client");
    must(db::execute(conn,
                     "INSERT INTO suppliers (id, commerce_id, name) VALUES (?1 || '-F', ?1, 'Grossiste')", c),
         "supplier");
    must(db::execute(conn,
                     "INSERT INTO treasury_accounts (id, commerce_id, title, balance, as_payment) VALUES "
                     "(?1 || '-T1', ?1, 'Orange Money', 0, 1), (?1 || '-T2', ?1, 'Banque', 500000, 1)",
                     c),
         "treasury");

    // Must be the instant to which Fixture pins the clock, or the rows would drift out of the
    // periods being reported.
    const TimePoint now = *parse_time(kNow);
    // One cash session a day, the last one still open.
    for (int d = 365; d >= 0; --d) {
        // With kNow at 18:00, each session opens at 08:00 and, unless it is today's, closes nine
        // hours later at 17:00.
        TimePoint opened = now - std::chrono::hours(24 * d) - std::chrono::hours(10);
        bool open = d == 0;
        // The open session has no expected, counted or closing values. For closed ones the gap
        // equals counted minus expected: d = 5 counts 75,000 against 80,000, a gap of -5,000, and
        // d = 9 has none.
        must(db::execute(
                 conn,
                 "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, "
                 "expected_cash, counted_cash, gap, opened_at, closed_at) VALUES (?1 || '-CS' || ?2, ?1, "
                 "'CA-' || ?2, 'A-bench', ?3, 50000, ?4, ?5, ?6, ?7, ?8)",
                 c, int64_t{d}, open ? "open" : "closed", open ? std::optional<double>() : 80000.0,
                 open ? std::optional<double>() : 80000.0 - (d % 9) * 1000,
                 open ? std::optional<double>() : -(d % 9) * 1000.0, time_text(opened),
                 open ? std::optional<std::string>() : time_text(opened + std::chrono::hours(9))),
             "session");
    }
    for (int i = 0; i < sales; ++i) {
        std::string id = c + "-S" + std::to_string(i);
        // Sale 0 is the newest, one minute before now, and a higher i is older. With 200,000 sales
        // the step is 8760 / 200,000 hours, about 158 seconds. The 24.0 makes the whole product a
        // double, so the division keeps its fraction.
        TimePoint at = now -
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double, std::ratio<3600>>(24.0 * 365 * i / sales)) -
                       std::chrono::minutes(1);
        bool credit = i % 20 == 0;
        // Credits older than 60 days have been paid.
        bool settled = i > sales / 6;
        // 97 shares no factor with 20 or 50, so cancellations fall on credit, cash and returned
        // sales alike. Where a sale is both cancelled and on credit, its state says cancelled.
        bool cancelled = i % 97 == 0;
        std::string ref = "VTE-" + std::to_string(100000 + i);
        must(db::execute(
                 conn,
                 "INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, total, "
                 "received, remaining, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 3000, 3000, ?7, ?8, ?9)",
                 id, c, ref,
                 credit ? std::optional<std::string>(c + "-K" + std::to_string(i % 2000)) : std::nullopt,
                 i % 3 == 0 ? "A-bench2" : "A-bench", cancelled ? "Annulée" : (credit ? "Crédit" : "Payée"),
                 credit ? 0.0 : 3000.0, credit ? 3000.0 : 0.0, time_text(at)),
             "sale");
        for (int line = 0; line < 2; ++line) {
            // Each sale moves 7 products on, and its second line lies 13 further: sale 1 takes
            // products 7 and 20. As 7 shares no factor with 20,000 or 5,000, every product is
            // sold, inactive ones included. Two lines of 2 × 750 make the sale's total of 3,000.
            int p = (i * 7 + line * 13) % products;
            must(db::execute(
                     conn,
                     "INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, "
                     "unit_factor, unit_price, line_total) VALUES (?1 || '-I' || ?2, ?1, ?3, 'P' || ?4, ?5, "
                     "2, 1, 750, 1500)",
                     id, int64_t{line}, c + "-P" + std::to_string(p), int64_t{p},
                     std::string(names[p % 8]) + " " + std::to_string(p)),
                 "item");
        }
        // Multiples of 20 are already credits, so out of 20 sales one is on credit, four are
        // mobile (4, 8, 12, 16) and fifteen are cash.
        must(db::execute(
                 conn,
                 "INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES (?1 || '-PAY', ?1, "
                 "?2, 3000)",
                 id, credit ? "Crédit client" : (i % 4 == 0 ? "Mobile" : "Espèces")),
             "payment");
        // Credit sales are multiples of 20, so i % 2000 spreads them over just 100 clients. In C1
        // each of those has 16 or 17 unpaid credits, 48,000 or 51,000 in all, above the limit of
        // 20,000. The due date is 30 days after the sale, cut to its first ten characters (the
        // date alone), so unpaid credits older than that are overdue.
        if (credit)
            must(db::execute(
                     conn,
                     "INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid, "
                     "remaining, status, due_date, created_at) VALUES (?1 || '-CR', ?2, ?3, ?1, 3000, ?6, "
                     "?7, ?8, ?4, "
                     "?5)",
                     id, c, c + "-K" + std::to_string(i % 2000),
                     time_text(at + std::chrono::hours(24 * 30)).substr(0, 10), time_text(at),
                     settled ? 3000.0 : 0.0, settled ? 0.0 : 3000.0, settled ? "Soldé" : "Crédit"),
                 "credit");
        // i % 50 == 1 is always odd, so a returned sale is never a credit one. The refund of 1,500
        // is exactly one line.
        if (i % 50 == 1)
            must(
                db::execute(
                    conn,
                    "INSERT INTO sale_returns (id, sale_id, reason, refund_amount, created_at) VALUES (?1 || "
                    "'-R', ?1, 'Abîmé', 1500, ?2)",
                    id, time_text(at + std::chrono::hours(2))),
                "return");
        // Comes after the return because it refers to its id. It gives back both units of the
        // sale's first line, '-I0'.
        if (i % 50 == 1)
            must(db::execute(
                     conn,
                     "INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES (?1 || "
                     "'-RI', ?1 || '-R', ?1 || '-I0', 2, 1500)",
                     id),
                 "return item");
        // Session '-CS0' is the one still open. In C1 the last 24 hours hold sales 0 to 547; six
        // of them are cancelled, which leaves 542 movements.
        if (at > now - std::chrono::hours(24) && !cancelled)
            must(db::execute(
                     conn,
                     "INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, "
                     "amount) VALUES (?1 || '-CM', ?2 || '-CS0', ?2, ?3, 'Vente', 'Comptant', 3000)",
                     id, c, ref),
                 "movement");
    }
    // One purchase a day going back from yesterday, each with a fifth still to pay. The SELECT
    // inserts nothing if the supplier is absent.
    for (int i = 0; i < 200; ++i) {
        TimePoint at = now - std::chrono::hours(24 * (i + 1));
        must(db::execute(
                 conn,
                 "INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, remaining, ordered_at) "
                 "SELECT ?1 || '-PU' || ?2, ?1, 'A-' || ?2, ?1 || '-F', 100000, 20000, ?3 WHERE EXISTS "
                 "(SELECT 1 FROM suppliers WHERE id = ?1 || '-F')",
                 c, int64_t{i}, time_text(at)),
             "purchase");
    }
    must(conn.exec("COMMIT"), "commit");
}

// Owns the database file and its connection. The ids in owner must match those that fill_commerce
// builds for "C1", such as the membership "C1-M".
struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<db::Connection> conn;
    MemberContext owner{"A-bench", "C1-M", "C1", "Propriétaire", "Vendeur", "C1"};

    Fixture() {
        TimePoint t = *parse_time(kNow);
        // Set before the migrations and the fill, so that code reading this clock sees kNow from
        // the start.
        set_clock_for_tests([t] { return t; });
        // The process id keeps two runs at the same time from sharing a file.
        dir =
            std::filesystem::temp_directory_path() / ("tarveno-reports-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto c = open_pooled_connection((dir / "bench.db").string());
        if (!c) std::exit(1);
        conn = std::move(*c);
        must(run_core_migrations(*conn), "migrations");
        // TARVENO_BENCH_CACHE_KIB: a larger page cache than the pool's (to
        // see how much of the time is reading pages into the cache).
        if (const char* kib = std::getenv("TARVENO_BENCH_CACHE_KIB"))
            must(conn->exec("PRAGMA cache_size = -" + std::to_string(std::atoi(kib))), "cache size");
        std::fprintf(stderr, "filling the database...\n");
        fill_commerce(*conn, "C1", kProducts, kSales);
        // A second commerce of 5,000 products and 20,000 sales puts foreign rows in the same
        // tables, so that selecting by commerce has something to exclude.
        fill_commerce(*conn, "C2", kProducts / 4, kSales / 10);
    }
    // Closes the connection before deleting its files. The error_code overload reports a failed
    // removal without throwing, as an exception leaving a destructor would end the program.
    // Setting TARVENO_BENCH_KEEP, to any value, keeps the directory.
    ~Fixture() {
        conn.reset();
        std::error_code ec;
        if (!std::getenv("TARVENO_BENCH_KEEP")) std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and destroyed at exit. Each benchmark calls this before its loop, so the
// long fill is never timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The statements that one call runs, in order; each one's time is printed.
std::vector<std::string> traced_statements(db::Connection& conn, const std::function<void()>& call) {
    std::vector<std::string> texts;
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
        [](unsigned type, void* ctx, void* stmt, void* x) -> int {
            // This is the text as prepared, with its ?N parameters in place, so it can be prepared
            // again for its plan.
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            // The profile event comes when a statement finishes, and x points to its time in
            // nanoseconds: 2,500,000 prints as 2.50 ms.
            if (type == SQLITE_TRACE_PROFILE) {
                double ms = static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e6;
                std::fprintf(stderr, "  %8.2f ms  %.80s\n", ms, sql);
                return 0;
            }
            auto* out = static_cast<std::vector<std::string>*>(ctx);
            // Recorded when a statement starts, so the list is in starting order and a statement
            // run twice appears twice.
            out->emplace_back(sql);
            return 0;
        },
        &texts);
    call();
    // Removes the callback, which holds a pointer to the local vector and would also slow the
    // timed loop.
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    return texts;
}

// Prints the plan of each statement; false when a table is read in full.
bool plans_use_indexes(db::Connection& conn, const std::vector<std::string>& texts) {
    bool ok = true;
    for (const std::string& sql : texts) {
        std::fprintf(stderr, "  %.90s...\n", sql.c_str());
        sqlite3_stmt* st = nullptr;
        // The parameters stay unbound: only the plan is asked for, and the statement itself does
        // not run.
        std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(conn.raw(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Column 3 of a query plan row is its description.
            std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            // "SCAN sales" counts as a full read; "SCAN sales USING INDEX ..." and any "SEARCH
            // ..." do not, and "SCAN CONSTANT ROW" reads no table. Walking an entire index
            // therefore still passes.
            bool full_scan = detail.rfind("SCAN ", 0) == 0 && detail.find("USING") == std::string::npos &&
                             detail.find("CONSTANT ROW") == std::string::npos;
            std::fprintf(stderr, "    %s%s\n", detail.c_str(), full_scan ? "   <== full scan" : "");
            // Goes on after a full scan, so that the remaining plans are printed too.
            if (full_scan) ok = false;
        }
        sqlite3_finalize(st);
    }
    return ok;
}

void check_plans(benchmark::State& state, const char* name, const std::function<void()>& call) {
    // The library may call a benchmark function several times while it settles the number of
    // iterations. This list limits the check to the first call for each name, so every benchmark
    // needs a name of its own.
    static std::vector<std::string> checked;
    if (std::find(checked.begin(), checked.end(), name) != checked.end()) return;
    checked.emplace_back(name);
    auto& conn = *fixture().conn;
    call();  // warm the page cache first, so that the printed times are those of a warm call
    auto texts = traced_statements(conn, call);
    std::fprintf(stderr, "%s: %zu statement(s)\n", name, texts.size());
    if (!plans_use_indexes(conn, texts)) state.SkipWithError("a statement scans a whole table");
}

void BM_Dashboard(benchmark::State& state) {
    auto& f = fixture();
    double today = 0;
    auto call = [&] {
        auto d = reports::dashboard(*f.conn, f.owner);
        // Code 2 tells a failure of the measured call from a failed setup, which exits with 1.
        if (!d) std::exit(2);
        today = static_cast<double>(d->today_count);
    };
    check_plans(state, "dashboard", call);
    for (auto _ : state) call();
    // The count from the last call. A zero here would suggest that the data and the clock no
    // longer agree.
    state.counters["ventes_du_jour"] = today;
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond);

void BM_PeriodReport30d(benchmark::State& state) {
    auto& f = fixture();
    double count = 0;
    auto call = [&] {
        // The period is named by "30d" and the last two arguments are left empty. About 16,400 of
        // C1's sales are dated within 30 days of kNow, at one every 158 seconds.
        auto r = reports::period_report(*f.conn, f.owner, "30d", {}, {});
        if (!r) std::exit(2);
        count = static_cast<double>(r->sale_count);
    };
    check_plans(state, "period report", call);
    for (auto _ : state) call();
    state.counters["ventes"] = count;
}
BENCHMARK(BM_PeriodReport30d)->Unit(benchmark::kMillisecond);

void BM_EvaluateAlerts(benchmark::State& state) {
    auto& f = fixture();
    double alerts = 0;
    auto call = [&] {
        // Takes the commerce's id alone, not a member as the two reports do; C2's rows are there
        // but not asked for.
        auto a = alerts::evaluate_alerts(*f.conn, "C1");
        if (!a) std::exit(2);
        alerts = static_cast<double>(a->size());
    };
    check_plans(state, "alerts", call);
    for (auto _ : state) call();
    state.counters["alertes"] = alerts;
}
BENCHMARK(BM_EvaluateAlerts)->Unit(benchmark::kMillisecond);

}  // namespace

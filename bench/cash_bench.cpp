// The cash register under load: one session's whole life (open, 1,000
// deposits and withdrawals, the report, the closing) through the core
// operations, and the cash overview of GET /api/caisse (the 100 newest
// sessions with their expected cash, and the accounts) over 100 sessions of
// 1,000 movements each, both when every session is closed (stored expected
// cash) and when every one is open (expected cash summed live by the drawer's
// rule), each read and written as its JSON answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/base/db.hpp"
#include "core/base/json.hpp"
#include "core/base/migrations.hpp"
#include "core/cash/closing.hpp"
#include "core/cash/session.hpp"
#include "server/db_pool.hpp"
#include "server/views/money.hpp"

namespace {

using namespace tarveno;

// The overview check demands exactly this many session rows, and the read returns the 100 newest,
// so a larger value would make it fail.
constexpr int kSessions = 100;
// The lifecycle benchmark's expected 75,000 assumes 1,000 movements in equal pairs; changing this
// number means recomputing that figure there.
constexpr int kMovementsPerSession = 1000;

// Ends the process on a failed setup step, since setup code has no benchmark state on which to
// report an error. std::exit still destroys finished static objects, so a failure after bench_db()
// is built also removes its directory.
void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().text.c_str());
        std::exit(1);
    }
}

// Owns the temporary directory and the one connection to the database in it. The process id in the
// directory name keeps simultaneous runs apart.
struct BenchDb {
    std::filesystem::path dir;
    std::unique_ptr<db::Connection> conn;

    BenchDb() {
        dir = std::filesystem::temp_directory_path() / ("tarveno-cash-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string path = (dir / "bench.db").string();
        auto c = open_pooled_connection(path);
        if (!c) {
            std::fprintf(stderr, "open: %s\n", c.error().text.c_str());
            std::exit(1);
        }
        conn = std::move(*c);
        must(run_core_migrations(*conn), "migrations");
        // These ids must match the MemberContext in BM_SessionLifecycle, which acts as this owner
        // in commerce C1.
        must(conn->exec("INSERT INTO commerces (id, name, currency) VALUES ('C1', 'Boutique', 'GNF');"
                        "INSERT INTO accounts (id, name) VALUES ('OWNER', 'Awa');"
                        "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-OWNER', 'OWNER', "
                        "'C1', 'Propriétaire');"),
             "commerce");
    }
    ~BenchDb() {
        // Members are destroyed after the destructor's body, so the connection is closed by hand
        // here, before its files are deleted.
        conn.reset();
        // The error_code overload reports a failed removal without throwing, because an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and shared by the three benchmarks, whose data stay apart by commerce
// id: C1, C-CLOSED and C-OPEN.
BenchDb& bench_db() {
    static BenchDb db;
    return db;
}

// 100 sessions of 1,000 movements (sales in cash, some paid to an account,
// deposits and withdrawals), one seller each, and 20,000 sales of which one in
// ten is cancelled, so that the cancelled-sale test of the cash rule has
// references to find. `open` leaves every session open.
void fill_overview(db::Connection& conn, const std::string& commerce, bool open) {
    // One transaction around the whole fill: on its own, each of the more than 100,000 inserts
    // would be a separate commit.
    must(conn.exec("BEGIN"), "begin");
    must(db::execute(conn, "INSERT INTO commerces (id, name, currency) VALUES (?1, ?1, 'GNF')", commerce), "c");
    for (int k = 0; k < 4; ++k)
        must(db::execute(conn,
                         "INSERT INTO treasury_accounts (id, commerce_id, title, type, balance) VALUES "
                         "(?1 || '-T' || ?2, ?1, 'Compte ' || ?2, 'bank', 1000)",
                         commerce, int64_t{k}),
             "account");
    for (int s = 0; s < kSessions; ++s) {
        std::string seller = commerce + "-S" + std::to_string(s);
        std::string session = commerce + "-CSH" + std::to_string(s);
        must(db::execute(conn, "INSERT INTO accounts (id, name) VALUES (?1, ?1)", seller), "seller");
        char opened[40];
        // Sessions open one hour apart, which gives them distinct times to sort by: session 99
        // gets day 1 + 99 / 24 = 5 and hour 99 % 24 = 3.
        std::snprintf(opened, sizeof opened, "2026-01-%02dT%02d:00:00+00:00", 1 + s / 24, s % 24);
        // ?6 fills both expected and counted cash, so the stored gap of 0 agrees with them. The
        // 75,000 is a fixed figure, not the sum of the movements below. An open session gets NULL
        // for all of these and for its closing time.
        must(db::execute(conn,
                         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, "
                         "expected_cash, counted_cash, gap, opened_at, closed_at) VALUES (?1, ?2, ?3, ?4, ?5, 50000, "
                         "?6, ?6, ?7, ?8, ?9)",
                         session, commerce, "CAISSE-" + std::to_string(s), seller, open ? "open" : "closed",
                         open ? std::optional<double>() : std::optional<double>(75000.0),
                         open ? std::optional<double>() : std::optional<double>(0.0), std::string(opened),
                         open ? std::optional<std::string>() : std::optional<std::string>(opened)),
             "session");
        for (int m = 0; m < kMovementsPerSession; ++m) {
            // Numbers run on across sessions so that no reference repeats within a commerce:
            // session 2, movement 5 gives VTE-2005.
            const int sale = s * kMovementsPerSession + m;
            // Three movements in four are sales, 750 per session. The other 250 alternate between
            // deposits of 50 (m % 8 == 3) and withdrawals of 50 (m % 8 == 7), which cancel out.
            const bool is_sale = m % 4 != 3;
            std::string ref = "VTE-" + std::to_string(sale);
            // Only some sale movements get a row in sales: 150 per session, of which 20 are
            // cancelled. VTE-2005 gets a paid one, VTE-2050 a cancelled one, and VTE-2006 has a
            // movement but no sales row.
            if (is_sale && sale % 5 == 0)
                must(db::execute(conn,
                                 "INSERT INTO sales (id, commerce_id, ref, cash_session_id, seller_id, state, total, "
                                 "received) VALUES (?1 || '-' || ?2, ?1, ?2, ?3, ?4, ?5, 100, 100)",
                                 commerce, ref, session, seller, sale % 50 == 0 ? "Annulée" : "Payée"),
                     "sale");
            must(db::execute(conn,
                             "INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, "
                             "treasury_account_id, amount, seller_id, created_at) VALUES (?1 || '-M' || ?2, ?1, ?3, "
                             "?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                             session, int64_t{m}, commerce, is_sale ? std::optional<std::string>(ref) : std::nullopt,
                             is_sale ? "Vente" : (m % 8 == 3 ? "Apport" : "Sortie"),
                             is_sale && m % 7 == 0 ? "Orange Money" : (is_sale ? "Comptant" : "Espèces"),
                             is_sale && m % 7 == 0 ? std::optional<std::string>(commerce + "-T0") : std::nullopt,
                             is_sale ? 100.0 : (m % 8 == 3 ? 50.0 : -50.0), seller, std::string(opened)),
                 "movement");
        }
    }
    must(conn.exec("COMMIT"), "commit");
    // Gives SQLite's query planner statistics on the filled tables before the reads are timed.
    must(conn.exec("ANALYZE"), "analyze");
}

void BM_SessionLifecycle(benchmark::State& state) {
    db::Connection& conn = *bench_db().conn;
    MemberContext owner{"OWNER", "M-OWNER", "C1", "Propriétaire", "Awa", "Boutique"};
    // A deposit of 150 followed by a withdrawal of 100 leaves 50 in the drawer. Both amounts are
    // positive here; the type carries the direction.
    const AddMovementInput in{"Apport", std::string("Monnaie"), 150};
    const AddMovementInput out{"Sortie", std::string("Banque"), 100};
    for (auto _ : state) {
        auto session = open_cash_session(conn, owner, 50000);
        if (!session) {
            // SkipWithError does not leave the loop by itself, and without a session there is no
            // id for the calls below.
            state.SkipWithError("open");
            break;
        }
        for (int i = 0; i < kMovementsPerSession; ++i)
            if (!add_cash_movement(conn, owner, i % 2 == 0 ? in : out)) state.SkipWithError("movement");
        auto report = cash_session_report(conn, session->id, "C1");
        // 500 pairs at 50 each add 25,000 to the opening fund of 50,000. Whole numbers of this
        // size are exact in a double, so direct comparison works.
        if (!report || report->cash_expected != 50000 + 500 * 50) state.SkipWithError("report");
        // The 75,000 given here equals the expected cash just checked.
        auto closed = close_cash_session(conn, owner, {session->id, std::nullopt, std::nullopt, 75000});
        if (!closed) state.SkipWithError("close");
    }
    state.counters["movements/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMovementsPerSession, benchmark::Counter::kIsRate);
}
// Sessions pile up in the shared database, so a fixed count makes each run add the same amount of
// data.
BENCHMARK(BM_SessionLifecycle)->Unit(benchmark::kMillisecond)->Iterations(5);

// What GET /api/caisse does once its guard passed: both reads on one
// connection, and the answer written.
void cash_overview(benchmark::State& state, const std::string& commerce, bool open) {
    db::Connection& conn = *bench_db().conn;
    // The library may call a benchmark function several times while it settles the iteration
    // count, so the fill is remembered per commerce. The open flag therefore counts only on the
    // first call for a commerce.
    static std::set<std::string> filled;
    if (!filled.count(commerce)) {
        fill_overview(conn, commerce, open);
        filled.insert(commerce);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        nlohmann::json o = nlohmann::json::object();
        auto sessions = read::read_cash_session_rows(conn, commerce);
        auto accounts = read::read_treasury_account_rows(conn, commerce);
        if (!sessions || !accounts || sessions->size() != kSessions) state.SkipWithError("overview");
        o["sessions"] = std::move(*sessions);
        o["comptes"] = std::move(*accounts);
        std::string body = dump_json(o);
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    // Size of the last answer written, as a plain figure and not a rate.
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CashOverviewClosedSessions(benchmark::State& state) {
    cash_overview(state, "C-CLOSED", false);
}
BENCHMARK(BM_CashOverviewClosedSessions)->Unit(benchmark::kMillisecond);

void BM_CashOverviewOpenSessions(benchmark::State& state) {
    cash_overview(state, "C-OPEN", true);
}
BENCHMARK(BM_CashOverviewOpenSessions)->Unit(benchmark::kMillisecond);

}  // namespace

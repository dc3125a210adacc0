// Customers and purchases over a large commerce: the customer list (5,000
// customers with 50,000 credits, 200,000 sales and their advances) read and
// written as its JSON answer, and a 200-line purchase ordered and then
// received into stock on credit. A second, smaller commerce sits beside the
// first. Before timing, the customer list is run once under a statement
// trace: it must be one statement whatever the number of customers, and its
// query plan must reach every row through an index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/json.hpp"
#include "core/base/migrations.hpp"
#include "core/partners/purchases.hpp"
#include "server/db_pool.hpp"
#include "server/views/parties.hpp"

namespace {

using namespace tarveno;

// The first commerce's sizes, from which the constructor of Fixture derives the second's. kSales
// should stay a multiple of kCredits, since fill_commerce spaces the credits by a whole-number
// division.
constexpr int kClients = 5'000;
constexpr int kCredits = 50'000;
constexpr int kSales = 200'000;
// Both the number of products given to each commerce and the number of lines in the purchase, so
// every line finds its product.
constexpr int kPurchaseLines = 200;

// Ends the process on a failed setup step, since timings over a half-filled database would mean
// nothing.
void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().text.c_str());
        std::exit(1);
    }
}

// One commerce: customers, sales spread over the last months (one in four
// on credit, so that the credits reach their count), advances for one
// customer in ten, products for the purchases, and its owner.
void fill_commerce(db::Connection& conn, const std::string& c, int clients, int sales, int credits) {
    // One transaction around the whole fill; otherwise SQLite would commit each of the several
    // hundred thousand inserts on its own.
    must(conn.exec("BEGIN"), "begin");
    must(db::execute(conn, "INSERT INTO commerces (id, name, currency) VALUES (?1, ?1, 'GNF')", c), "commerce");
    // Both commerces share this seller account, so the second fill finds it already there and OR
    // IGNORE lets it pass.
    must(db::execute(conn, "INSERT OR IGNORE INTO accounts (id, name) VALUES ('A-bench', 'Vendeur')"), "account");
    // The id becomes C1-M for commerce C1, which the purchase benchmark names in its member
    // context.
    must(db::execute(conn,
                     "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES (?1 || '-M', 'A-bench', ?1,"
                     " 'Propriétaire')",
                     c),
         "membership");
    for (int i = 0; i < clients; ++i) {
        must(db::execute(conn,
                         "INSERT INTO clients (id, commerce_id, name, phone, credit_limit, created_at, updated_at)"
                         " VALUES (?1, ?2, ?3, ?4, 50000, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                         c + "-K" + std::to_string(i), c, "Client " + std::to_string(i),
                         "620" + std::to_string(100000 + i)),
             "client");
        if (i % 10 == 0)
            must(db::execute(conn,
                             "INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at)"
                             " VALUES (?1 || '-ADV', ?2, ?1, 2500, 'depot', '2025-01-01T00:00:00+00:00')",
                             c + "-K" + std::to_string(i), c),
                 "advance");
    }
    // Needs credits between 1 and sales, or the remainder below would divide by zero. 200,000 /
    // 50,000 gives 4, so sales 0, 4, 8 and so on are on credit, exactly 50,000 of them. An uneven
    // division would miss the count: 10 sales for 4 credits gives a step of 2, hence 5 credits.
    const int credit_every = sales / credits;
    for (int i = 0; i < sales; ++i) {
        const std::string id = c + "-S" + std::to_string(i);
        // Sales go round the customers in turn, 40 each in C1. As 5,000 is a multiple of 4, the
        // credits fall on customers 0, 4, 8 and so on, 40 for each of those 1,250.
        const std::string client = c + "-K" + std::to_string(i % clients);
        char when[40];
        // Over the ten months before the clock's month, so that part falls in the last 30 days.
        std::snprintf(when, sizeof when, "2026-%02d-%02dT%02d:%02d:00+00:00", 2 + (i / 20000) % 11,
                      1 + (i / 700) % 28, 8 + (i / 60) % 10, i % 60);
        const bool credit = i % credit_every == 0;
        must(db::execute(conn,
                         "INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, total,"
                         " received, remaining, created_at) VALUES (?1, ?2, ?3, ?4, 'A-bench', ?5, 1500, 1500,"
                         " ?6, ?7, ?8)",
                         id, c, "VTE-" + std::to_string(100000 + i), client, credit ? "Crédit" : "Payée",
                         credit ? 0.0 : 1500.0, credit ? 1500.0 : 0.0, std::string(when)),
             "sale");
        // One credit in three is already settled: those of sales 0, 12 and 24 are paid in full,
        // those of sales 4 and 8 are wholly due.
        if (credit)
            must(db::execute(conn,
                             "INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid,"
                             " remaining, created_at, updated_at) VALUES (?1 || '-CR', ?2, ?3, ?1, 1500, ?4, ?5, ?6,"
                             " ?6)",
                             id, c, client, i % 3 == 0 ? 1500.0 : 0.0, i % 3 == 0 ? 0.0 : 1500.0, std::string(when)),
                 "credit");
    }
    for (int i = 0; i < kPurchaseLines; ++i)
        must(db::execute(conn,
                         "INSERT INTO products (id, commerce_id, code, name, stock) VALUES (?1 || '-P' || ?2, ?1,"
                         " 'P' || ?2, 'Produit ' || ?2, 0)",
                         c, int64_t{i}),
             "product");
    must(db::execute(conn, "INSERT INTO suppliers (id, commerce_id, name) VALUES (?1 || '-SUP', ?1, 'Grossiste')", c),
         "supplier");
    must(conn.exec("COMMIT"), "commit");
}

// The database shared by the benchmarks of this program, in a directory of its own that is removed
// at the end.
struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<db::Connection> conn;

    Fixture() {
        // The process id keeps two runs at the same time from writing to the same file.
        dir = std::filesystem::temp_directory_path() / ("tarveno-partners-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto c = open_pooled_connection((dir / "bench.db").string());
        if (!c) std::exit(1);
        conn = std::move(*c);
        must(run_core_migrations(*conn), "migrations");
        std::fprintf(stderr, "filling the database...\n");
        fill_commerce(*conn, "C1", kClients, kSales, kCredits);
        // 1,000 customers, 20,000 sales and 5,000 credits: the same step of 4 between credits, in
        // the same tables as C1.
        fill_commerce(*conn, "C2", kClients / 5, kSales / 10, kCredits / 10);
        // Must come after the fills: the query planner then chooses its indexes from statistics on
        // the real row counts.
        must(conn->exec("ANALYZE"), "analyze");
    }
    ~Fixture() {
        // The connection closes before its file is deleted. The error code keeps a failed removal
        // from throwing out of the destructor.
        conn.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and kept until exit. Each benchmark calls this before its timed
    // loop, so the long fill is never measured.
    static Fixture f;
    return f;
}

// Runs the call and returns the SQL text of each statement it started, in order. The text keeps
// its placeholders, not the values bound to them.
std::vector<std::string> traced_statements(db::Connection& conn, const std::function<void()>& call) {
    std::vector<std::string> texts;
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
            // Copied at once, because the text belongs to the statement and goes when that is
            // finalized.
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &texts);
    call();
    // The trace holds a pointer to the local vector, so it has to be removed before returning.
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    return texts;
}

// Prints the plan; false when a table is read in full.
bool plan_uses_indexes(db::Connection& conn, const std::string& sql) {
    bool ok = true;
    sqlite3_stmt* st = nullptr;
    std::string explain = "EXPLAIN QUERY PLAN " + sql;
    // Parameters can stay unbound, since the query is explained and not run. A text that does not
    // prepare counts as a failed check.
    if (sqlite3_prepare_v2(conn.raw(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        // "SCAN sales" fails, while "SEARCH ..." and "SCAN sales USING INDEX ..." pass: walking a
        // whole index is accepted.
        bool full_scan = detail.rfind("SCAN ", 0) == 0 && detail.find("USING") == std::string::npos;
        std::fprintf(stderr, "    %s%s\n", detail.c_str(), full_scan ? "   <== full scan" : "");
        if (full_scan) ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

void BM_ClientList(benchmark::State& state) {
    auto& conn = *fixture().conn;
    size_t rows = 0, bytes = 0;
    auto call = [&] {
        auto r = read::write_client_list(conn, "C1");
        if (!r) std::exit(2);
        bytes = r->size();
        // Reset on each run, so the counter gives the customers of one answer and not a sum over
        // the iterations.
        rows = 0;
        // Counts customers by the text that opens each one's object, without parsing the JSON.
        // This search is part of the timed call.
        for (size_t at = r->find("{\"achats_30j\""); at != std::string::npos; at = r->find("{\"achats_30j\"", at + 1))
            ++rows;
    };
    auto texts = traced_statements(conn, call);
    std::fprintf(stderr, "client list: %zu statement(s)\n", texts.size());
    // Checked before the plan, which reads texts[0]. A query per customer would show here as
    // thousands of statements.
    if (texts.size() != 1) {
        state.SkipWithError("the client list must be one statement");
        return;
    }
    if (!plan_uses_indexes(conn, texts[0])) {
        state.SkipWithError("the client list scans a whole table");
        return;
    }
    for (auto _ : state) call();
    state.counters["clients"] = static_cast<double>(rows);
    state.counters["octets"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ClientList)->Unit(benchmark::kMillisecond);

// The list's statement alone, its rows stepped and not read: what the
// database costs of the list above.
void BM_ClientListStatementOnly(benchmark::State& state) {
    auto& conn = *fixture().conn;
    // The SQL is taken from a real run of the list, so this benchmark follows any change to its
    // text; only the values bound below must be kept in step.
    auto texts = traced_statements(conn, [&] { (void)read::write_client_list(conn, "C1"); });
    size_t rows = 0;
    for (auto _ : state) {
        // Prepared anew in each iteration, so the time includes compiling the statement as well as
        // stepping it.
        db::Stmt st = conn.prepare(texts.at(0));
        st.bind(1, std::string("C1"));
        // A fixed date, so the work does not vary with the day of the run.
        st.bind(2, std::string("2026-11-12 00:00:00"));
        rows = 0;
        while (true) {
            auto row = st.step();
            // The outer test catches a failed step, the inner one the end of the rows.
            if (!row) std::exit(2);
            if (!*row) break;
            ++rows;
        }
    }
    state.counters["clients"] = static_cast<double>(rows);
}
BENCHMARK(BM_ClientListStatementOnly)->Unit(benchmark::kMillisecond);

// A 200-line order on credit, then its reception: 200 stock entries with
// their movements and change records, and the supplier debt.
void BM_Purchase200OrderedAndReceived(benchmark::State& state) {
    auto& conn = *fixture().conn;
    // These ids must match the account, membership and commerce rows written by fill_commerce.
    MemberContext owner{"A-bench", "C1-M", "C1", "Propriétaire", "Vendeur", "C1"};
    PurchaseRequest request;
    request.supplier_id = "C1-SUP";
    request.mode_label = "Crédit fournisseur";
    // Leaves the reception to receive_purchase, so that the loop goes through both steps.
    request.receive_now = false;
    for (int i = 0; i < kPurchaseLines; ++i) {
        request.items.push_back(PurchaseLine{"C1-P" + std::to_string(i), "Produit " + std::to_string(i),
                                             std::nullopt, 3, std::nullopt, 1250.5});
    }
    for (auto _ : state) {
        // Nothing is undone between iterations: each adds another purchase to C1, in the database
        // the other benchmarks use.
        auto created = create_purchase(conn, owner, request);
        if (!created) {
            std::fprintf(stderr, "purchase: %s\n", created.error().text.c_str());
            std::exit(3);
        }
        auto received = receive_purchase(conn, owner, created->id, std::nullopt, std::nullopt);
        // The state is checked too, so a reception that succeeds without leaving the purchase to
        // be paid also stops the run. Exit code 3 means the order failed, 4 the reception.
        if (!received || received->state != "À payer") std::exit(4);
    }
}
BENCHMARK(BM_Purchase200OrderedAndReceived)->Unit(benchmark::kMillisecond);

}  // namespace

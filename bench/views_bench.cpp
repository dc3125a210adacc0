// Read views over a large commerce: the whole catalogue (20,000 products with
// their units, variants and cell codes), the sale list (200,000 sales) and the
// global search, each read and written as its JSON answer. A second commerce
// sits beside it. Before timing, every list is run once under a statement
// trace: the number of statements must not depend on the list's length, and
// the query plan of each statement must reach its rows through an index.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "server/db_pool.hpp"
#include "core/base/json.hpp"
#include "core/base/migrations.hpp"
#include "server/views/products.hpp"
#include "server/views/sales.hpp"
#include "server/views/search.hpp"

namespace {

using namespace tarveno;

constexpr int kProducts = 20'000;
constexpr int kSales = 200'000;

void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().text.c_str());
        std::exit(1);
    }
}

// Fills one commerce: products with units, variants and cell codes, clients,
// and sales with one line and one payment each (one in twenty on credit).
void fill_commerce(db::Connection& conn, const std::string& c, int products, int sales) {
    must(conn.exec("BEGIN"), "begin");
    must(db::execute(conn, "INSERT INTO commerces (id, name) VALUES (?1, ?1)", c), "commerce");
    must(db::execute(conn, "INSERT OR IGNORE INTO accounts (id, name) VALUES ('A-bench', 'Vendeur')"),
         "account");
    for (int k = 0; k < 40; ++k)
        must(db::execute(conn,
                         "INSERT INTO categories (id, commerce_id, name) VALUES (?1 || '-cat' || ?2, ?1, ?3)",
                         c, int64_t{k}, "Rayon " + std::to_string(k)),
             "category");
    const char* names[] = {"Riz", "Huile", "Sucre", "Savon", "Lait", "Farine", "Pagne", "Thé"};
    for (int i = 0; i < products; ++i) {
        std::string id = c + "-P" + std::to_string(i);
        std::string name = std::string(names[i % 8]) + " " + std::to_string(i);
        must(db::execute(
                 conn,
                 "INSERT INTO products (id, commerce_id, code, name, category_id, stock, stock_min, cost,"
                 " price, active, price_matrix, barcode) VALUES (?1, ?2, ?3, ?4, ?2 || '-cat' || (?5 % 40), "
                 "?5, 5, 100,"
                 " 150, ?6, '[{\"unit\":\"sac\",\"price\":150}]', ?7)",
                 id, c, "P" + std::to_string(i), name, int64_t{i % 50}, int64_t{i % 40 == 0 ? 0 : 1},
                 "61" + std::to_string(1000000 + i)),
             "product");
        must(db::execute(conn,
                         "INSERT INTO product_units (id, product_id, name, factor, price, sort_order)"
                         " VALUES (?1 || '-U', ?1, 'carton', 12, 1700, 1)",
                         id),
             "unit");
        if (i % 4 == 0)
            must(db::execute(
                     conn,
                     "INSERT INTO product_variants (id, product_id, value, stock, price, sort_order)"
                     " VALUES (?1 || '-V1', ?1, 'Bleu', 3, NULL, 0), (?1 || '-V2', ?1, 'Rouge', 2, 160, 1)",
                     id),
                 "variant");
        if (i % 5 == 0)
            must(db::execute(
                     conn,
                     "INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode)"
                     " VALUES (?1 || '-CC', ?1, 'carton', '', ?1)",
                     id),
                 "cell");
    }
    for (int i = 0; i < 2000; ++i)
        must(db::execute(conn, "INSERT INTO clients (id, commerce_id, name, phone) VALUES (?1, ?2, ?3, ?4)",
                         c + "-K" + std::to_string(i), c, "Client " + std::to_string(i),
                         "620" + std::to_string(100000 + i)),
             "client");
    for (int i = 0; i < sales; ++i) {
        std::string id = c + "-S" + std::to_string(i);
        char when[40];
        // About 550 sales a day over a year.
        std::snprintf(when, sizeof when, "2025-%02d-%02dT%02d:%02d:%02d+00:00", 1 + (i / 18000) % 12,
                      1 + (i / 600) % 28, 8 + (i / 60) % 10, i % 60, (i * 7) % 60);
        bool credit = i % 20 == 0;
        must(
            db::execute(
                conn,
                "INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, total,"
                " received, remaining, created_at) VALUES (?1, ?2, ?3, ?4, 'A-bench', ?5, 1500, 1500,"
                " ?6, ?7, ?8)",
                id, c, "VTE-" + std::to_string(100000 + i),
                credit ? std::optional<std::string>(c + "-K" + std::to_string(i % 2000)) : std::nullopt,
                credit ? "Crédit" : "Payée", credit ? 0.0 : 1500.0, credit ? 1500.0 : 0.0, std::string(when)),
            "sale");
        must(db::execute(conn,
                         "INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty,"
                         " unit_price, line_total) VALUES (?1 || '-I', ?1, ?2, 'P1', 'Riz 1', 10, 150, 1500)",
                         id, c + "-P" + std::to_string(i % products)),
             "item");
        must(db::execute(
                 conn,
                 "INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES (?1 || '-PAY', ?1, ?2,"
                 " 1500)",
                 id, credit ? "Crédit client" : "Comptant"),
             "payment");
        if (credit)
            must(db::execute(
                     conn,
                     "INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid,"
                     " remaining) VALUES (?1 || '-CR', ?2, ?3, ?1, 1500, 0, 1500)",
                     id, c, c + "-K" + std::to_string(i % 2000)),
                 "credit");
    }
    must(conn.exec("COMMIT"), "commit");
}

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<db::Connection> conn;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("tarveno-views-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto c = open_pooled_connection((dir / "bench.db").string());
        if (!c) std::exit(1);
        conn = std::move(*c);
        must(run_core_migrations(*conn), "migrations");
        std::fprintf(stderr, "filling the database...\n");
        fill_commerce(*conn, "C1", kProducts, kSales);
        fill_commerce(*conn, "C2", kProducts / 4, kSales / 10);
    }
    ~Fixture() {
        conn.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The statements that one call runs, by their text, in order.
std::vector<std::string> traced_statements(db::Connection& conn, const std::function<void()>& call) {
    std::vector<std::string> texts;
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
            auto* out = static_cast<std::vector<std::string>*>(ctx);
            std::string text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            // The statements that FTS5 runs on its own tables (and its check
            // of the file's version), inside a statement of the view, are
            // part of that statement.
            const bool inner = text.find("sales_ref_search_") != std::string::npos ||
                               text == "PRAGMA 'main'.data_version";
            if (!inner) out->emplace_back(std::move(text));
            return 0;
        },
        &texts);
    call();
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    return texts;
}

// Prints the plan of each statement; false when a table is read in full
// ("SCAN t" without an index), unless that scan is one the list allows.
bool plans_use_indexes(db::Connection& conn, const std::vector<std::string>& texts,
                       const std::vector<std::string>& allowed_scans) {
    bool ok = true;
    for (const std::string& sql : texts) {
        std::fprintf(stderr, "  %.70s...\n", sql.c_str());
        sqlite3_stmt* st = nullptr;
        std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(conn.raw(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            bool full_scan = detail.rfind("SCAN ", 0) == 0 && detail.find("USING") == std::string::npos &&
                             detail.find("CONSTANT ROW") == std::string::npos &&
                             std::find(allowed_scans.begin(), allowed_scans.end(), detail) == allowed_scans.end();
            std::fprintf(stderr, "    %s%s\n", detail.c_str(), full_scan ? "   <== full scan" : "");
            if (full_scan) ok = false;
        }
        sqlite3_finalize(st);
    }
    return ok;
}

// Checks a list once: its statement count and plans.
void check_list(benchmark::State& state, const char* name, size_t expected_statements,
                const std::function<void()>& call, const std::vector<std::string>& allowed_scans = {}) {
    static std::vector<std::string> checked;
    if (std::find(checked.begin(), checked.end(), name) != checked.end()) return;
    checked.emplace_back(name);
    auto& conn = *fixture().conn;
    auto texts = traced_statements(conn, call);
    std::fprintf(stderr, "%s: %zu statement(s)\n", name, texts.size());
    if (texts.size() != expected_statements) {
        for (const std::string& sql : texts) std::fprintf(stderr, "  %.100s\n", sql.c_str());
        state.SkipWithError("unexpected number of statements");
        return;
    }
    if (!plans_use_indexes(conn, texts, allowed_scans)) state.SkipWithError("a statement scans a whole table");
}

void BM_Catalogue(benchmark::State& state) {
    auto& conn = *fixture().conn;
    size_t bytes = 0;
    auto call = [&] {
        std::string out;
        JsonWriter w(out);
        if (!read::write_catalogue(conn, "C1", w)) std::exit(2);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    };
    // In one read transaction (BEGIN and COMMIT count): the commerce's product
    // count (to reserve the buffers), the categories, the count of all
    // products, the products in table order, their order by name, and the
    // child lists; C1 holds most products, so the product table and each
    // child table are read in one pass.
    check_list(state, "catalogue", 10, call, {"SCAN p", "SCAN u", "SCAN v", "SCAN cc"});
    for (auto _ : state) call();
    auto whole = read::read_catalogue(conn, "C1");
    state.counters["produits"] = whole ? static_cast<double>((*whole)["produits"].size()) : 0;
    state.counters["octets"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Catalogue)->Unit(benchmark::kMillisecond);

void BM_SalesList(benchmark::State& state) {
    auto& conn = *fixture().conn;
    read::SaleListFilter filter;
    filter.limit = state.range(0);
    if (state.range(1)) {
        filter.from = "2025-06-01";
        filter.to = "2025-06-30";
    }
    size_t rows = 0;
    auto call = [&] {
        std::string out;
        JsonWriter w(out);
        if (!read::write_sale_rows(conn, "C1", filter, 0.5, w)) std::exit(2);
        benchmark::DoNotOptimize(out);
    };
    check_list(state, "sales list", 1, call);
    for (auto _ : state) call();
    auto r = read::read_sale_rows(conn, "C1", filter, 0.5);
    rows = r ? r->size() : 0;
    state.counters["ventes"] = static_cast<double>(rows);
}
BENCHMARK(BM_SalesList)->Args({200, 0})->Args({1000, 0})->Args({200, 1})->Unit(benchmark::kMillisecond);

void BM_GlobalSearch(benchmark::State& state) {
    auto& conn = *fixture().conn;
    const char* patterns[] = {"%riz 1%", "%VTE-1999%", "%zzz%"};
    std::string pattern = patterns[state.range(0)];
    size_t matches = 0;
    auto call = [&] {
        auto r = read::global_search(conn, "C1", pattern, [](PermissionKey) { return true; });
        if (!r) std::exit(2);
        matches = (*r)["produits"].size() + (*r)["clients"].size() + (*r)["fournisseurs"].size() +
                  (*r)["ventes"].size();
        benchmark::DoNotOptimize(dump_json(*r));
    };
    // One statement per section, and one more for the sales: the count of
    // the references that hold the text's long pieces, then either those
    // sales (a virtual-table look-up, then one search per candidate) or the
    // walk by time when they are many; nothing more when there is none (the
    // first and last texts here, the second has a hundred candidates).
    check_list(state, (std::string("global search ") + pattern).c_str(), state.range(0) == 1 ? 5 : 4, call,
               {"SCAN sales_ref_search VIRTUAL TABLE INDEX 0:L0", "SCAN c", "SCAN (subquery-1)"});
    for (auto _ : state) call();
    state.SetLabel(pattern);
    state.counters["resultats"] = static_cast<double>(matches);
}
BENCHMARK(BM_GlobalSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the two slow lists, to see where their time goes.
void BM_SearchSection(benchmark::State& state) {
    auto& conn = *fixture().conn;
    using Section = Result<nlohmann::json> (*)(db::Connection&, std::string_view, std::string_view);
    const Section sections[] = {read::search_products, read::search_clients, read::search_suppliers,
                                read::search_sales};
    const char* names[] = {"produits", "clients", "fournisseurs", "ventes"};
    for (auto _ : state) benchmark::DoNotOptimize(sections[state.range(0)](conn, "C1", "%zzz%"));
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_SearchSection)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_CatalogueParts(benchmark::State& state) {
    auto& conn = *fixture().conn;
    for (auto _ : state) {
        std::string out;
        JsonWriter w(out);
        if (state.range(0) == 0) benchmark::DoNotOptimize(read::read_catalogue_rows(conn, "C1"));
        if (state.range(0) == 1) benchmark::DoNotOptimize(read::write_catalogue(conn, "C1", w));
        if (state.range(0) == 2) benchmark::DoNotOptimize(read::read_catalogue(conn, "C1"));
    }
    const char* names[] = {"product rows as a value (written, then parsed)", "whole catalogue written",
                           "whole catalogue as a value (written, then parsed)"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_CatalogueParts)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

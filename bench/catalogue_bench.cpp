// Catalogue writes over a commerce of 20,000 products: creating a product
// with 3 units and 3 variants (each with a barcode, all checked against the
// catalogue), proposing 100 new codes, the bulk fill of 20,000 products
// without codes, and closing an inventory of 20,000 counted lines. Each
// benchmark works on its own database file so that one does not grow
// another's tables.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "core/catalogue/barcodes.hpp"
#include "core/catalogue/inventory.hpp"
#include "core/catalogue/products.hpp"
#include "server/db_pool.hpp"

namespace {

using namespace tarveno;

// Also the count that the bulk fills and the inventory closing must report; any other result marks
// the run as failed.
constexpr int kProducts = 20'000;

// Stops the process when preparation fails, so that no timing is taken on a half-filled database.
void must(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().text.c_str());
        std::exit(1);
    }
}

// prefix + number, built by appending (GCC 12 warns falsely on the
// "literal" + std::to_string form at -O3).
std::string tag(std::string prefix, int n) {
    prefix += std::to_string(n);
    return prefix;
}

// The ids must match the account, membership and commerce that the Db constructor inserts.
const MemberContext kOwner{"A-owner", "M-owner", "C1", "Propriétaire", "Awa", "Boutique"};

// A migrated database with one commerce and its owner, and `products`
// products of 3 units and 3 variants; `with_codes` gives every product,
// unit and variant a barcode.
struct Db {
    std::filesystem::path dir;
    std::unique_ptr<db::Connection> conn;

    // The name becomes part of the directory name, so each Db in one process needs its own; two
    // with the same name would open the same file.
    Db(const std::string& name, int products, bool with_codes, bool with_children = true) {
        dir = std::filesystem::temp_directory_path() /
              ("tarveno-catalogue-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto c = open_pooled_connection((dir / "bench.db").string());
        if (!c) std::exit(1);
        conn = std::move(*c);
        must(run_core_migrations(*conn), "migrations");
        // A full fill is 20,000 products with 6 child rows each, 140,000 inserts, so they share
        // one transaction instead of committing one by one.
        must(conn->exec("BEGIN"), "begin");
        must(conn->exec("INSERT INTO commerces (id, name) VALUES ('C1', 'Boutique');"
                        "INSERT INTO accounts (id, name) VALUES ('A-owner', 'Awa');"
                        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus) "
                        "VALUES ('M-owner', 'A-owner', 'C1', 'Propriétaire', 'Actif')"),
             "owner");
        for (int i = 0; i < products; ++i) {
            const std::string id = tag("P", i);
            // Prefixes keep the three kinds of barcode distinct: product 1 has B1, its first unit
            // BU1-0 and its first variant BV1-0. Without codes the column is NULL, not an empty
            // string.
            const std::string code = with_codes ? tag("B", i) : std::string();
            must(db::execute(*conn,
                             "INSERT INTO products (id, commerce_id, code, name, stock, cost, price, barcode) "
                             "VALUES (?1, 'C1', ?2, ?3, 10, 100, 150, ?4)",
                             id, tag("REF-", i), tag("Produit ", i),
                             with_codes ? std::optional<std::string>(code) : std::nullopt),
                 "product");
            for (int k = 0; k < (with_children ? 3 : 0); ++k) {
                const std::string suffix = std::to_string(i) + "-" + std::to_string(k);
                must(db::execute(*conn,
                                 "INSERT INTO product_units (id, product_id, name, factor, price, barcode, "
                                 "sort_order) VALUES (?1, ?2, ?3, ?4, 1000, ?5, ?6)",
                                 "U" + suffix, id, "Unité " + std::to_string(k), double(k + 1) * 6,
                                 with_codes ? std::optional<std::string>("BU" + suffix) : std::nullopt,
                                 int64_t{k}),
                     "unit");
                // The stock of 5 makes the variant a tracked one; the inventory benchmark clears
                // it again.
                must(db::execute(*conn,
                                 "INSERT INTO product_variants (id, product_id, value, stock, barcode, sort_order) "
                                 "VALUES (?1, ?2, ?3, 5, ?4, ?5)",
                                 "V" + suffix, id, "Teinte " + std::to_string(k),
                                 with_codes ? std::optional<std::string>("BV" + suffix) : std::nullopt,
                                 int64_t{k}),
                     "variant");
            }
        }
        must(conn->exec("COMMIT"), "commit");
    }
    ~Db() {
        // Closes the database before its directory is removed; the member itself would be
        // destroyed only after this body.
        conn.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Builds product n with 7 barcodes: NB7, NU7-0 to NU7-2 and NV7-0 to NV7-2 for n = 7. These
// prefixes never meet the B, BU and BV codes of the prepared catalogue, so a new n brings no
// duplicate.
catalogue::CreateProductInput product_body(int n) {
    catalogue::CreateProductInput in;
    const std::string s = std::to_string(n);
    in.code = "NEW-" + s;
    in.name = "Nouveau " + s;
    in.price = 1500;
    in.cost = 1000;
    in.barcode = "NB" + s;
    for (int k = 0; k < 3; ++k) {
        const std::string ks = std::to_string(k);
        in.units.push_back({"Unité " + ks, double(k + 1) * 6, 9000, std::nullopt, "NU" + s + "-" + ks});
        in.variants.push_back({"Teinte " + ks, 4.0, std::nullopt, "NV" + s + "-" + ks});
    }
    return in;
}

void BM_CreateProduct(benchmark::State& state) {
    // Static, so the costly fill happens once, before the timed loop, even when the library calls
    // this function again with more iterations.
    static Db db("create", kProducts, /*with_codes=*/true);
    // Must live as long as the database: starting again at 0 on a later call would send codes that
    // earlier iterations already stored.
    static int n = 0;
    for (auto _ : state) {
        auto r = catalogue::create_product(*db.conn, kOwner, product_body(n++));
        if (!r) {
            state.SkipWithError(r.error().text.c_str());
            break;
        }
    }
}
BENCHMARK(BM_CreateProduct)->Unit(benchmark::kMicrosecond);

void BM_Generate100Codes(benchmark::State& state) {
    // The catalogue already holds 140,000 barcodes, 7 for each product, when the new ones are
    // drawn.
    static Db db("codes", kProducts, /*with_codes=*/true);
    for (auto _ : state) {
        auto r = catalogue::generate_barcode(*db.conn, "C1", 100, 13);
        if (!r) {
            state.SkipWithError(r.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Generate100Codes)->Unit(benchmark::kMillisecond);

// 20,000 products of 3 units and 3 variants without any code: 140,000 codes
// given per run.
void BM_BulkFill20000(benchmark::State& state) {
    static Db db("fill", kProducts, /*with_codes=*/false);
    // OR REPLACE lets this function run again on the same static database, where the setting is
    // already present.
    must(db::execute(*db.conn, "INSERT OR REPLACE INTO settings (key, commerce_id, value) VALUES "
                               "('barcode_longueur', 'C1', '13')"),
         "length");
    for (auto _ : state) {
        state.PauseTiming();
        // Without this reset the second pass would find nothing left to fill and fail the count
        // check. Emptying sync_operations keeps leftover change records from growing the table
        // between passes. The timer is paused, so none of this is measured.
        must(db.conn->exec("UPDATE products SET barcode=NULL; UPDATE product_units SET barcode=NULL; "
                           "UPDATE product_variants SET barcode=NULL; DELETE FROM sync_operations"),
             "reset");
        state.ResumeTiming();
        auto r = catalogue::generate_missing_barcodes(*db.conn, kOwner);
        // The count compared is that of products, 20,000, not that of the 140,000 codes.
        if (!r || r->products != kProducts) {
            state.SkipWithError(r ? "wrong count" : r.error().text.c_str());
            break;
        }
    }
}
// The iteration count is fixed because the untimed reset also takes real time, which the library
// would not consider when choosing a count.
BENCHMARK(BM_BulkFill20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20,000 products without units or variants: 20,000 codes per run.
void BM_BulkFill20000Plain(benchmark::State& state) {
    static Db db("fill-plain", kProducts, /*with_codes=*/false, /*with_children=*/false);
    must(db::execute(*db.conn, "INSERT OR REPLACE INTO settings (key, commerce_id, value) VALUES "
                               "('barcode_longueur', 'C1', '13')"),
         "length");
    for (auto _ : state) {
        state.PauseTiming();
        // There are no units or variants in this database, so clearing the products is enough.
        must(db.conn->exec("UPDATE products SET barcode=NULL; DELETE FROM sync_operations"), "reset");
        state.ResumeTiming();
        auto r = catalogue::generate_missing_barcodes(*db.conn, kOwner);
        if (!r || r->products != kProducts) {
            state.SkipWithError(r ? "wrong count" : r.error().text.c_str());
            break;
        }
    }
}
BENCHMARK(BM_BulkFill20000Plain)->Unit(benchmark::kMillisecond)->Iterations(3);

// A session over 20,000 products of one tracked variant-free line each, every
// line counted one above its stock.
void BM_CloseInventory20000(benchmark::State& state) {
    static Db db("inventory", kProducts, /*with_codes=*/true);
    static bool flattened = false;
    // The variants were created with a stock of 5. Setting it to NULL leaves one line per product,
    // which the total_lines check below relies on. The flag is static like the database, so the
    // update runs once.
    if (!flattened) {
        must(db.conn->exec("UPDATE product_variants SET stock=NULL"), "untracked variants");
        flattened = true;
    }
    for (auto _ : state) {
        // Opening the session and entering the counts are preparation; only the closing is timed.
        state.PauseTiming();
        auto session = catalogue::create_inventory_session(*db.conn, kOwner, {"Bench", "all", std::nullopt, false});
        if (!session || session->total_lines != kProducts) {
            state.SkipWithError("session");
            break;
        }
        // Counts are set relative to system_qty, so the variance of 1 is right whatever quantity
        // the session recorded: 10 becomes 11. Both columns are written together because this
        // statement bypasses the catalogue functions.
        must(db::execute(*db.conn,
                         "UPDATE inventory_counts SET counted_qty=system_qty+1, variance=1 WHERE session_id=?1",
                         session->id),
             "counts");
        state.ResumeTiming();
        auto r = catalogue::close_inventory_session(*db.conn, kOwner, session->id);
        // The closing must report all 20,000 lines; a smaller number would mean that less work was
        // timed than the benchmark's name says.
        if (!r || *r != kProducts) {
            state.SkipWithError(r ? "wrong count" : r.error().text.c_str());
            break;
        }
    }
}
BENCHMARK(BM_CloseInventory20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

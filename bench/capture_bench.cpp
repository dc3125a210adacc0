// Change capture: the cost of capturing a sale-sized document, and the cost of
// listing pending change records when the outbox already holds a million
// synced ones (the partial index on pending records keeps it independent of
// the synced count).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/db.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/migrations.hpp"
#include "core/sync/capture/capture.hpp"
#include "bench/support/scratch_db.hpp"

namespace {

using namespace tarveno;

// A migrated database in its own temporary directory: two commerces and an
// account.
class BenchDb : public bench::ScratchDb {
  public:
    explicit BenchDb(const std::string& name)
        : ScratchDb(name,
                    "INSERT INTO commerces (id, name, created_at) VALUES ('COM-1', 'Boutique', "
                    "'2026-01-01T00:00:00+00:00'),"
                    " ('COM-2', 'Autre', '2026-01-01T00:00:00+00:00');"
                    "INSERT INTO accounts (id, name) VALUES ('ACC-1', 'Awa');") {}
    static void check(const Status& s) { bench::check(s); }
};

// A quote of `lines` lines: header, lines, and the capture that reads them
// all back, builds the payload and appends it (one write transaction each).
void BM_CaptureQuote(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    BenchDb db("quote-" + std::to_string(lines));
    db::Connection& c = db.conn();
    BenchDb::check(c.exec(
        "INSERT INTO products (id, commerce_id, code, name) VALUES ('PRD-1', 'COM-1', 'P001', 'Riz parfumé "
        "25kg');"
        "INSERT INTO quotes (id, commerce_id, ref, client_name, seller_id, subtotal, discount, total, notes) "
        "VALUES ('DEV-1', 'COM-1', 'DEV-000001', 'Mariama Bah', 'ACC-1', 150000, 500, 149500, "
        "'Livraison');"));
    for (int i = 0; i < lines; ++i) {
        db::Stmt st = c.prepare(
            "INSERT INTO quote_items (id, quote_id, product_id, product_code, product_name, variant, "
            "unit_name, "
            "qty, unit_price, line_total) VALUES (?1, 'DEV-1', 'PRD-1', 'P001', 'Riz parfumé 25kg', 'Rouge', "
            "'sac', 2.5, 15000, 37500)");
        st.bind(1, "QIT-" + std::to_string(i));
        BenchDb::check(st.run());
    }
    const std::string now = "2026-03-05T14:07:09.123456700+00:00";
    for (auto _ : state) {
        auto txn = db::Txn::begin(c);
        BenchDb::check(sync::capture_quote(c, "COM-1", "DEV-1", now));
        BenchDb::check(txn->commit());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureQuote)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// The record of a sale as its creation builds it: the sale with its lines and
// payments as one sorted JSON object, written compactly with the device id read
// from the database and appended (one write transaction each).
void BM_AppendSalePayload(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    BenchDb db("sale-" + std::to_string(lines));
    db::Connection& c = db.conn();
    const std::string now = "2026-03-05T14:07:09.123456700+00:00";
    for (auto _ : state) {
        auto txn = db::Txn::begin(c);
        auto device = sync::get_device_id(c);
        nlohmann::json sale = nlohmann::json::object();
        sale["cash_session_id"] = "CSS-0123456789abcdef0123456789abcdef";
        sale["client_id"] = nullptr;
        sale["created_at"] = now;
        sale["discount"] = 0.0;
        sale["id"] = "SAL-0123456789abcdef0123456789abcdef";
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < lines; ++i) {
            nlohmann::json item = nlohmann::json::object();
            item["id"] = "SIT-" + std::to_string(i);
            item["line_total"] = 37500.0;
            item["orig_price"] = nullptr;
            item["product_code"] = "P001";
            item["product_id"] = "PRD-0123456789abcdef0123456789abcdef";
            item["product_name"] = "Riz parfumé 25kg";
            item["qty"] = 2.5;
            item["unit_factor"] = 1.0;
            item["unit_name"] = "sac";
            item["unit_price"] = 15000.0;
            item["variant"] = "Rouge";
            items.push_back(std::move(item));
        }
        sale["items"] = std::move(items);
        nlohmann::json payments = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            nlohmann::json p = nlohmann::json::object();
            p["amount"] = 18750.0 * lines;
            p["id"] = "PAY-" + std::to_string(i);
            p["mode_label"] = i == 0 ? "Comptant" : "Orange Money";
            p["treasury_account_id"] = i == 0 ? nlohmann::json(nullptr) : nlohmann::json("TRA-1");
            payments.push_back(std::move(p));
        }
        sale["payments"] = std::move(payments);
        sale["ref"] = "VTE-000123";
        sale["remaining"] = 0.0;
        sale["seller_id"] = "ACC-1";
        sale["state"] = "Payée";
        sale["subtotal"] = 37500.0 * lines;
        sale["total"] = 37500.0 * lines;
        std::string text = dump_json(sale);
        BenchDb::check(sync::append_sync_op(c, "COM-1", "sale", "SAL-0123456789abcdef0123456789abcdef",
                                            "insert", text, *device, now));
        BenchDb::check(txn->commit());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSalePayload)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// An outbox with 10,000 pending records of one commerce and `synced` synced
// ones (spread over both commerces), built once per size.
BenchDb& outbox_with(int64_t synced) {
    static std::map<int64_t, std::unique_ptr<BenchDb>> dbs;
    auto& slot = dbs[synced];
    if (slot) return *slot;
    slot = std::make_unique<BenchDb>("outbox-" + std::to_string(synced));
    db::Connection& c = slot->conn();
    const std::string payload(300, 'x');
    auto txn = db::Txn::begin(c);
    const char* sql =
        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
        "origin_device, created_at, synced_at) VALUES (?1, ?2, 'sale', ?3, 'insert', ?4, "
        "'0123456789abcdef0123456789abcdef', ?5, ?6)";
    char ts[64];
    for (int64_t i = 0; i < synced + 10000; ++i) {
        db::Stmt st = c.prepare(sql);
        bool pending = i >= synced;
        std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:%02d:%02d+00:00",
                      static_cast<int>(1 + (i / 2419200) % 12), static_cast<int>(1 + (i / 86400) % 28),
                      static_cast<int>((i / 3600) % 24), static_cast<int>((i / 60) % 60),
                      static_cast<int>(i % 60));
        st.bind(1, new_prefixed_id("SYN-"));
        st.bind(2, (pending || i % 2 == 0) ? "COM-1" : "COM-2");
        st.bind(3, "VTE-" + std::to_string(i));
        st.bind(4, payload);
        st.bind(5, std::string(ts));
        if (pending) {
            st.bind(6, nullptr);
        } else {
            st.bind(6, "2026-12-01T00:00:00+00:00");
        }
        BenchDb::check(st.run());
    }
    BenchDb::check(txn->commit());
    BenchDb::check(c.exec("ANALYZE"));
    return *slot;
}

// Lists the pending records of the commerce: the first one (the request
// guard's check), one push page of 1000, or all 10,000.
void BM_ListPending(benchmark::State& state) {
    const int64_t synced = state.range(0);
    const int64_t limit = state.range(1);
    db::Connection& c = outbox_with(synced).conn();
    for (auto _ : state) {
        auto ops = sync::list_pending_sync_ops(c, "COM-1", limit);
        if (!ops || static_cast<int64_t>(ops->size()) != limit) state.SkipWithError("wrong pending list");
        benchmark::DoNotOptimize(ops);
    }
    state.SetItemsProcessed(state.iterations() * limit);
}
BENCHMARK(BM_ListPending)
    ->ArgNames({"synced", "limit"})
    ->Args({0, 1})
    ->Args({1000000, 1})
    ->Args({0, 1000})
    ->Args({1000000, 1000})
    ->Args({0, 10000})
    ->Args({1000000, 10000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

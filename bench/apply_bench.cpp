// Applying one pulled page of 1,000 mixed change records (sales with their
// lines, payments and stock movements, their cash movements, customers, stock
// adjustments, credit payments, purchases on credit with their debt and a
// payment, and quotes) on one connection, as a synchronisation cycle does.
// Each iteration applies fresh records.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/sync/apply/engine.hpp"
#include "server/db_pool.hpp"

namespace {

using namespace tarveno;
using nlohmann::json;

// Turns a failed Status into an exception, so that a set-up step or an apply that went wrong ends
// the benchmark instead of being timed as if it had worked.
void check(const Status& s) {
    if (!s) throw std::runtime_error(s.error().text);
}

// Each pass of the loop adds nine records, and the loop looks at the size only between passes: 111
// passes make 999, so a 112th runs and brings the list to 1,008 before it is cut.
std::vector<sync::PendingOp> page(int round) {
    std::vector<sync::PendingOp> ops;
    // The round stands in every id, so pages of different rounds never share one. The dash keeps
    // the two numbers apart: without it, round 1 with i = 11 and round 11 with i = 1 would both
    // give V111.
    const std::string tag = std::to_string(round) + "-";
    auto add = [&](const std::string& type, const std::string& id, const json& payload) {
        // The size is read before the record is added, so it serves as the record's position: the
        // first of round 0 is SYN-0-0, the next SYN-0-1.
        ops.push_back({"SYN-" + tag + std::to_string(ops.size()), "COM-1", type, id, "insert", payload.dump(),
                       std::string("feedfacefeedfacefeedfacefeedface"), "2026-03-05T10:00:00+00:00"});
    };
    for (int i = 0; ops.size() < 1000; ++i) {
        std::string s = "V" + tag + std::to_string(i);
        // The figures agree with one another: 2 x 500 + 1 x 500 = 1500, paid in full by one
        // payment, and the stock movements of -2 and -1 mirror the quantities of the lines.
        json sale = {{"id", s}, {"ref", s}, {"state", "Payée"}, {"subtotal", 1500}, {"discount", 0}, {"total", 1500},
                     {"received", 1500}, {"remaining", 0}, {"cash_session_id", "CS-1"},
                     {"created_at", "2026-03-05T09:00:00+00:00"},
                     {"items",
                      {{{"id", s + "-1"}, {"product_id", "PRD-1"}, {"product_code", "P1"}, {"product_name", "Riz"},
                        {"qty", 2}, {"unit_price", 500}, {"line_total", 1000}},
                       {{"id", s + "-2"}, {"product_id", "PRD-2"}, {"product_code", "P2"}, {"product_name", "Sucre"},
                        {"qty", 1}, {"unit_price", 500}, {"line_total", 500}}}},
                     {"payments", {{{"id", s + "-P"}, {"mode_label", "Espèces"}, {"amount", 1500}}}},
                     {"stock_movements",
                      {{{"id", s + "-M1"}, {"product_id", "PRD-1"}, {"qty_delta", -2}},
                       {{"id", s + "-M2"}, {"product_id", "PRD-2"}, {"qty_delta", -1}}}}};
        // Records that others name come first: the sale before its cash movement, the purchase
        // before its debt, the debt before its payment. Keep that order when adding a kind.
        add("sale", s, sale);
        add("cash_movement", s + "-CM",
            json{{"id", s + "-CM"}, {"cash_session_id", "CS-1"}, {"type", "vente"}, {"amount", 1500},
                 {"root_type", "sale"}, {"root_id", s}, {"created_at", "2026-03-05T09:00:00+00:00"}});
        add("client", "CL" + s, json{{"id", "CL" + s}, {"name", "Client"}, {"updated_at", "2026-03-05T09:00:00+00:00"}});
        // With the sale's -2, a full pass moves PRD-1 by +1 in all and PRD-2 by -1, small beside
        // the 100,000 of each in the fixtures.
        add("stock_adjustment", "A" + s,
            json{{"ref", "A" + s}, {"stock_movements", {{{"id", "A" + s}, {"product_id", "PRD-1"}, {"qty_delta", 3}}}}});
        // Every pass pays on the same credit, CR-1. At 1 a payment and 111 payments a page, its
        // 1e12 cannot run out in a benchmark.
        add("credit_payment", "PY" + s,
            json{{"id", "PY" + s}, {"credit_id", "CR-1"}, {"amount", 1}, {"mode_label", "Espèces"},
                 {"paid_at", "2026-03-05T09:00:00+00:00"}});
        add("purchase", "PU" + s,
            json{{"id", "PU" + s}, {"ref", "A" + s}, {"supplier_id", "SU-1"}, {"state", "Commandé"}, {"amount", 900},
                 {"paid", 0}, {"remaining", 900}, {"ordered_at", "2026-03-05T08:00:00+00:00"},
                 {"items", {{{"id", "PU" + s + "-1"}, {"product_id", "PRD-1"}, {"product_name", "Riz"}, {"qty", 3},
                             {"unit_cost", 300}, {"line_total", 900}}}}});
        add("supplier_debt", "SD" + s,
            json{{"id", "SD" + s}, {"supplier_id", "SU-1"}, {"purchase_id", "PU" + s}, {"initial", 900}, {"paid", 0},
                 {"remaining", 900}, {"created_at", "2026-03-05T08:00:00+00:00"}});
        // Pays 400 of the 900 owed, so the debt is paid in part and stays open.
        add("debt_payment", "DP" + s,
            json{{"id", "DP" + s}, {"debt_id", "SD" + s}, {"amount", 400}, {"mode_label", "Espèces"},
                 {"paid_at", "2026-03-05T09:00:00+00:00"}});
        add("quote", "Q" + s,
            json{{"id", "Q" + s}, {"ref", "D" + s}, {"seller_id", "ACC-1"}, {"total", 1000},
                 {"updated_at", "2026-03-05T09:00:00+00:00"},
                 {"items", {{{"id", "Q" + s + "-1"}, {"product_id", "PRD-1"}, {"product_code", "P1"},
                             {"product_name", "Riz"}, {"qty", 2}, {"unit_price", 500}, {"line_total", 1000}}}}});
    }
    // Drops the last eight records. Of the 112th pass only the sale remains, the first it added,
    // so no record is left without the one it names.
    ops.resize(1000);
    return ops;
}

void BM_ApplyPulledPage(benchmark::State& state) {
    // The process id keeps runs at the same time apart; the removal clears what an earlier process
    // with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("tarveno-bench-apply-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        auto opened = open_pooled_connection((dir / "bench.db").string());
        if (!opened) throw std::runtime_error(opened.error().text);
        std::unique_ptr<db::Connection> conn = std::move(*opened);
        check(run_core_migrations(*conn));
        // The rows that the payloads of page() refer to by fixed id: the commerce, seller,
        // products, supplier, cash session and credit. An id changed here must change there too.
        check(conn->exec(
            "INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-1','Boutique','GNF','2026-01-01');"
            "INSERT INTO accounts (id, name) VALUES ('ACC-1','Awa');"
            "INSERT INTO products (id, commerce_id, code, name, stock) VALUES ('PRD-1','COM-1','P1','Riz',100000),"
            " ('PRD-2','COM-1','P2','Sucre',100000);"
            "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
            "INSERT INTO suppliers (id, commerce_id, name) VALUES ('SU-1','COM-1','Sow');"
            "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at) VALUES "
            "('CS-1','COM-1','C1','ACC-1','2026-03-05');"
            "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES "
            "('CR-1','COM-1','CL-1',1e12,1e12);"));
        // Drops log lines while pages are applied, so that writing them out does not count in the
        // time.
        set_log_sink([](std::string_view) {});
        int round = 0;
        for (auto _ : state) {
            state.PauseTiming();
            // Built with the clock stopped, since making and serialising 1,000 payloads is not
            // what is measured. The growing round gives new ids, so each page inserts into a
            // database that already holds the earlier ones.
            auto ops = page(round++);
            state.ResumeTiming();
            check(sync::apply::apply_remote_batch(*conn, ops));
        }
        set_log_sink({});
        // Gives a rate in records per second; the 1,000 must stay equal to the size page() cuts
        // to.
        state.SetItemsProcessed(state.iterations() * 1000);
    }
    // The inner block has ended by now, so the connection is closed before its file is removed.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApplyPulledPage)->Unit(benchmark::kMillisecond);

}  // namespace

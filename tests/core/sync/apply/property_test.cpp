// Applying a generated batch twice, or in two halves in either order, leaves
// the same business tables as applying it once.
#include <random>

#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Each query folds one table into a single text, so two databases compare as plain strings. The
// inner ORDER BY id removes the effect of arrival order on row order. Columns that may be NULL go
// through COALESCE, because in SQLite one NULL operand makes the whole || chain NULL and
// group_concat then skips that row.
std::string dump_business_tables(SyncFixture& f) {
    static const char* queries[] = {
        "SELECT group_concat(id||'|'||state||'|'||total||'|'||received||'|'||COALESCE(cancelled_reason,''), ';') "
        "FROM (SELECT * FROM sales ORDER BY id)",
        "SELECT group_concat(id||'|'||qty, ';') FROM (SELECT * FROM sale_items ORDER BY id)",
        "SELECT group_concat(id||'|'||amount, ';') FROM (SELECT * FROM sale_payments ORDER BY id)",
        "SELECT group_concat(id||'|'||refund_amount, ';') FROM (SELECT * FROM sale_returns ORDER BY id)",
        "SELECT group_concat(id||'|'||qty, ';') FROM (SELECT * FROM sale_return_items ORDER BY id)",
        "SELECT group_concat(id||'|'||qty_delta||'|'||COALESCE(ref,''), ';') FROM (SELECT * FROM stock_movements ORDER BY id)",
        "SELECT group_concat(id||'|'||stock, ';') FROM (SELECT * FROM products ORDER BY id)",
        "SELECT group_concat(id||'|'||amount, ';') FROM (SELECT * FROM cash_movements ORDER BY id)",
        "SELECT group_concat(id||'|'||state||'|'||paid||'|'||remaining||'|'||COALESCE(received_at,''), ';') "
        "FROM (SELECT * FROM purchases ORDER BY id)",
        "SELECT group_concat(id||'|'||qty, ';') FROM (SELECT * FROM purchase_items ORDER BY id)",
        "SELECT group_concat(id||'|'||paid||'|'||remaining||'|'||status, ';') FROM (SELECT * FROM supplier_debts ORDER BY id)",
        "SELECT group_concat(id||'|'||amount, ';') FROM (SELECT * FROM supplier_debt_payments ORDER BY id)",
    };
    std::string out;
    for (const char* q : queries) out += f.text(q) + "\n";
    return out;
}

// Each op is in `all` and in exactly one half. Both halves keep the order of generation among
// their own ops.
struct Generated {
    std::vector<sync::PendingOp> all, first_half, second_half;
};

// The same seed gives the same ops on any platform: the output of mt19937 is fixed by the C++
// standard, and plain modulo avoids the library distributions, whose results are not. A draw added
// or removed in the middle changes everything generated after it.
Generated generate(unsigned seed) {
    std::mt19937 rng(seed);
    // The remainder runs from 0 to 99, so chance(40) holds for 0 to 39.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    Generated g;
    int serial = 0;
    auto add = [&](sync::PendingOp op, bool first) {
        // The copy into `all` has to come before the move into a half, which leaves `op` unusable.
        g.all.push_back(op);
        (first ? g.first_half : g.second_half).push_back(std::move(op));
    };
    const int sales = 6 + static_cast<int>(rng() % 6);
    for (int i = 0; i < sales; ++i) {
        std::string id = "V" + std::to_string(i);
        double qty = 1 + static_cast<double>(rng() % 4);
        // Drawn once and kept, because a later cancellation must land in the same half as its
        // sale.
        bool group_first = chance(50);
        add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "sale", id, "insert",
                          ApplyTest::sale_payload(id, qty)),
            group_first);
        json mv = {{"id", "CM-" + id}, {"cash_session_id", "CS-1"}, {"type", "vente"}, {"amount", qty * 500},
                   {"root_type", "sale"}, {"root_id", id}, {"created_at", "2026-03-05T09:00:00+00:00"}};
        // The movement draws its own half, so it can arrive before the sale it names.
        add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "cash_movement", "CM-" + id, "insert", mv),
            chance(50));
        if (chance(40)) {
            // The return never exceeds the sale: with qty 3 the remainder is 0 to 2, so 1 to 3
            // units come back. Since qty is at least 1, the modulus is never zero.
            double back = 1 + static_cast<double>(rng() % static_cast<unsigned>(qty));
            std::string rid = "R" + std::to_string(i);
            json ret = {{"id", rid}, {"sale_id", id}, {"refund_amount", back * 500},
                        {"created_at", "2026-03-05T10:00:00+00:00"},
                        {"items", {{{"id", rid + "-I"}, {"sale_item_id", id + "-L1"}, {"qty", back}, {"refund", back * 500}}}},
                        {"stock_movements", {{{"id", rid + "-M"}, {"product_id", "PRD-1"}, {"qty_delta", back}}}}};
            add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "sale_return", rid, "insert", ret),
                chance(50));
        } else if (chance(30)) {
            // A sale gets a return or a cancellation, not both. The cancellation gives back the
            // full qty through its own stock movement.
            json cancel = {{"sale_id", id}, {"reason", "erreur"},
                           {"stock_movements", {{{"id", "C" + id + "-M"}, {"product_id", "PRD-1"}, {"qty_delta", qty}}}}};
            // A cancellation of a sale not present here changes no sale row:
            // it travels in its sale's half, after it.
            add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "sale_cancel", id, "insert", cancel),
                group_first);
        }
        if (chance(30)) {
            // The adjustment depends on no sale row, so it may go to either half.
            json adj = {{"ref", "ADJ-" + id},
                        {"stock_movements", {{{"id", "ADJ-" + id}, {"product_id", "PRD-1"}, {"qty_delta", 5}}}}};
            add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "stock_adjustment", "ADJ-" + id, "insert",
                              adj),
                chance(50));
        }
    }
    // Purchases on credit with their debt, payments and a later reception.
    const int purchases = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < purchases; ++i) {
        std::string id = "PU" + std::to_string(i);
        double qty = 1 + static_cast<double>(rng() % 5);
        json purchase = {{"id", id}, {"ref", "A-" + id}, {"supplier_id", "SU-1"}, {"state", "Commandé"},
                         {"mode_label", "Crédit"}, {"amount", qty * 300}, {"paid", 0}, {"remaining", qty * 300},
                         {"ordered_at", "2026-03-05T08:00:00+00:00"},
                         {"items", {{{"id", id + "-L"}, {"product_id", "PRD-1"}, {"product_name", "Riz"}, {"qty", qty},
                                     {"unit_cost", 300}, {"line_total", qty * 300}}}}};
        add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "purchase", id, "insert", purchase), chance(50));
        if (chance(50)) {
            // The reception repeats the whole purchase under the same id, with a new state and
            // time. It can land in an earlier half than the insert, and the dump then shows
            // whether the late insert put the purchase back to "Commandé".
            json received = purchase;
            received["state"] = "Reçu";
            received["received_at"] = "2026-03-05T12:00:00+00:00";
            add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "purchase", id, "update", received),
                chance(50));
        }
        std::string debt = "SD" + std::to_string(i);
        json d = {{"id", debt}, {"supplier_id", "SU-1"}, {"purchase_id", id}, {"initial", qty * 300}, {"paid", 0},
                  {"remaining", qty * 300}, {"created_at", "2026-03-05T08:00:00+00:00"}};
        // The debt is sent as unpaid whatever payments follow, and it can arrive after them. The
        // dumped paid, remaining and status must still come out the same.
        add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "supplier_debt", debt, "insert", d), chance(50));
        // Zero to two payments of 100 to 400 each. Two of 400 against the smallest debt of 300
        // make 800, so payments beyond the debt are covered too.
        const int payments = static_cast<int>(rng() % 3);
        for (int k = 0; k < payments; ++k) {
            std::string pay = "DP" + std::to_string(i) + "-" + std::to_string(k);
            json dp = {{"id", pay}, {"debt_id", debt}, {"amount", 100.0 * (1 + rng() % 4)}, {"mode_label", "Espèces"},
                       {"paid_at", "2026-03-05T13:00:00+00:00"}};
            add(ApplyTest::op("SYN-" + std::to_string(++serial), "COM-1", "debt_payment", pay, "insert", dp),
                chance(50));
        }
    }
    return g;
}

class ApplyProperty : public ::testing::TestWithParam<unsigned> {};

// One application of the whole batch gives the reference text, and the other ways of delivering
// the same ops must reproduce it.
TEST_P(ApplyProperty, BatchTwiceOrInHalvesConvergesToTheSameTables) {
    const Generated g = generate(GetParam());
    // Every call builds its own fixture and seeds the product, cash session and supplier that the
    // generated ops refer to, then applies the batches in the order given.
    auto run = [&](const std::vector<std::vector<sync::PendingOp>>& batches) {
        SyncFixture f;
        f.exec("INSERT INTO products (id, commerce_id, code, name, stock, price, cost) VALUES "
               "('PRD-1','COM-1','P1','Riz 5kg',10,500,300);"
               "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at) VALUES "
               "('CS-1','COM-1','C1','ACC-1','2026-03-05');"
               "INSERT INTO suppliers (id, commerce_id, name) VALUES ('SU-1','COM-1','Sow');");
        for (const auto& b : batches) {
            auto r = sync::apply::apply_remote_batch(f.conn(), b);
            EXPECT_TRUE(r);
        }
        // Ops that came before the row they need must have been applied by the end. Without this
        // check, two runs could match while both still held the same op back.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
        return dump_business_tables(f);
    };
    set_log_sink([](std::string_view) {});
    const std::string once = run({g.all});
    // The second pass carries the same op ids. A sale counted twice would show in the product
    // stock.
    EXPECT_EQ(run({g.all, g.all}), once);
    EXPECT_EQ(run({g.first_half, g.second_half}), once);
    // Here dependents often come before the rows they name, such as a return before its sale.
    EXPECT_EQ(run({g.second_half, g.first_half}), once);
    set_log_sink({});
}

// Test names end in the position of the seed, not its value: a failure in /2 is seed 42.
INSTANTIATE_TEST_SUITE_P(Seeds, ApplyProperty, ::testing::Values(1u, 7u, 42u, 2026u));

}  // namespace
}  // namespace tarveno::testing

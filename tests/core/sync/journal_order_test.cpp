// The same as the cases of arrival_order_test, end to end: a shop (local
// mode, its owner signed in) writes through its routes, its cycle pushes the
// records into the fake cloud (one push, one stamp) and pulls them back,
// and a second installation's cycle pulls them. The fake cloud serves a
// push's records by id; the ids of the shop's pending records are chosen
// before its cycle so that every order comes up. Both installations must
// end with the shop's last write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/relay_fixture.hpp"

namespace tarveno::testing {
namespace {

constexpr const char* kShopDevice = "0000000000000000000000000000000a";
constexpr const char* kOtherDevice = "0000000000000000000000000000000b";

class JournalOrder : public RelayAndShop {
  public:
    Installation other;
    using RelayAndShop::shop_text;

    void SetUp() override {
        RelayAndShop::SetUp();
        if (HasFatalFailure()) return;
        other = start_installation();
        shop_exec(std::string("UPDATE sync_state SET device_id='") + kShopDevice + "'");
        other_exec(std::string("UPDATE sync_state SET device_id='") + kOtherDevice + "'");
    }

    void other_exec(const std::string& sql) {
        auto lease = other.server->state().pool->acquire_connection();
        auto r = lease->exec(sql);
        ASSERT_TRUE(r) << r.error().text;
    }
    std::string other_text(const std::string& sql) {
        auto lease = other.server->state().pool->acquire_connection();
        return query_value(*lease, sql);
    }
    // The same rows on both installations.
    void on_both(const std::string& sql) {
        shop_exec(sql);
        other_exec(sql);
    }

    void post(const std::string& target, const std::string& body) {
        auto r = post_json(shop->port(), target, body, shop_owner);
        ASSERT_EQ(r.status, 200) << target << " " << r.body;
    }

    // The ids of the shop's pending records (oldest first, audit lines aside).
    std::vector<std::string> pending_ids() {
        auto lease = shop->state().pool->acquire_connection();
        std::vector<std::string> ids;
        db::Stmt st = lease->prepare(
            "SELECT id FROM sync_operations WHERE synced_at IS NULL AND entity_type <> 'audit' ORDER BY "
            "created_at, "
            "id");
        for (;;) {
            auto row = st.step();
            if (!row || !*row) break;
            ids.push_back(st.text(0));
        }
        return ids;
    }

    // Gives the shop's pending records the ids that make the journal serve
    // them in `order`, as if their random ids had sorted so; audit lines
    // sort after them.
    void choose_ids(const std::vector<std::string>& order, int run) {
        auto rename = [&](const std::string& from, const std::string& to) {
            for (const char* table : {"UPDATE sync_operations SET id='%2' WHERE id='%1'",
                                      "UPDATE stock_counts SET record_id='%2' WHERE record_id='%1'",
                                      "UPDATE newest_writes SET record_id='%2' WHERE record_id='%1'"}) {
                std::string sql = table;
                sql.replace(sql.find("%2"), 2, to);
                sql.replace(sql.find("%1"), 2, from);
                shop_exec(sql);
            }
        };
        for (size_t k = 0; k < order.size(); ++k) {
            rename(order[k], "SYN-" + std::to_string(run) + "-" + std::string(1, char('a' + k)));
        }
        shop_exec("UPDATE sync_operations SET id = 'SYN-" + std::to_string(run) +
                  "-z' || id WHERE synced_at IS NULL AND entity_type = 'audit'");
    }
};

struct Case {
    const char* name;
    // The shop's writes for run `n`, through its routes.
    std::function<void(JournalOrder&, int n)> write;
    // What both installations must hold after run `n`, and the query.
    std::function<std::string(int n)> query;
    std::string expected;
};

TEST_F(JournalOrder, BothInstallationsEndWithTheShopsLastWriteInEveryOrder) {
    const std::vector<Case> cases = {
        {"a count, then an adjustment",
         [](JournalOrder& t, int n) {
             t.post("/api/stock/resync", R"({"product_id":"P-)" + std::to_string(n) + R"("})");
             t.post("/api/produits/P-" + std::to_string(n) + "/stock",
                    R"({"adjustment_type":"Entrée","qty":5})");
         },
         [](int n) { return "SELECT stock FROM products WHERE id='P-" + std::to_string(n) + "'"; }, "15.0"},
        {"an adjustment, then a count",
         [](JournalOrder& t, int n) {
             t.post("/api/produits/P-" + std::to_string(n) + "/stock",
                    R"({"adjustment_type":"Entrée","qty":5})");
             t.post("/api/stock/resync", R"({"product_id":"P-)" + std::to_string(n) + R"("})");
         },
         [](int n) { return "SELECT stock FROM products WHERE id='P-" + std::to_string(n) + "'"; }, "15.0"},
        {"a product created with its stock, then adjusted",
         [](JournalOrder& t, int n) {
             const std::string code = "NEW" + std::to_string(n);
             t.post("/api/produits", R"({"code":")" + code + R"(","name":"Huile","price":800,"cost":600,"stock":100})");
             const std::string id = t.shop_text("SELECT id FROM products WHERE code='" + code + "'");
             t.post("/api/produits/" + id + "/stock", R"({"adjustment_type":"Entrée","qty":5})");
         },
         [](int n) { return "SELECT stock FROM products WHERE code='NEW" + std::to_string(n) + "'"; },
         "105.0"},
        {"a due date set twice",
         [](JournalOrder& t, int n) {
             t.post("/api/credits/CR-" + std::to_string(n) + "/echeance", R"({"due_date":"2031-01-01"})");
             t.post("/api/credits/CR-" + std::to_string(n) + "/echeance", R"({"due_date":"2032-02-02"})");
         },
         [](int n) {
             return "SELECT due_date FROM customer_credits WHERE id='CR-" + std::to_string(n) + "'";
         },
         "2032-02-02"},
        {"an override granted, then refused",
         [](JournalOrder& t, int) {
             t.post("/api/membres/MEM-CAI/permissions", R"({"permission":"voir_stock","granted":true})");
             t.post("/api/membres/MEM-CAI/permissions", R"({"permission":"voir_stock","granted":false})");
         },
         [](int) {
             return std::string(
                 "SELECT granted FROM membership_permissions WHERE membership_id='MEM-CAI' AND "
                 "permission='voir_stock'");
         },
         "0"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // How many of the case's records (audit lines aside) the shop writes:
        // a dry run on products, credits and overrides of its own.
        std::vector<std::vector<size_t>> orders;
        for (;;) {
            const int n = ++run;
            on_both(
                "INSERT INTO products (id, commerce_id, code, name, stock, price, created_at, updated_at) "
                "VALUES ('P-" +
                std::to_string(n) + "', 'COM-1', 'C" + std::to_string(n) +
                "', 'Riz', 10, 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
                "INSERT OR IGNORE INTO clients (id, commerce_id, name, created_at, updated_at) VALUES "
                "('CL-1', "
                "'COM-1', 'Fatou', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
                "INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, remaining, status, "
                "created_at, updated_at) VALUES ('CR-" +
                std::to_string(n) +
                "', 'COM-1', 'CL-1', 100, 0, 100, 'Crédit', '2026-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00');");
            c.write(*this, n);
            std::vector<std::string> ids = pending_ids();
            if (orders.empty()) {
                std::vector<size_t> order(ids.size());
                for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                do orders.push_back(order);
                while (std::next_permutation(order.begin(), order.end()));
                ASSERT_GE(orders.size(), 2u);
            }
            const std::vector<size_t> order = orders.back();
            orders.pop_back();
            std::vector<std::string> chosen;
            for (size_t i : order) chosen.push_back(ids.at(i));
            choose_ids(chosen, n);
            const SyncCycleOutcome pushed = cycle();
            ASSERT_TRUE(pushed) << "boutique : " << pushed.error();
            const SyncCycleOutcome pulled = sync_on(other);
            ASSERT_TRUE(pulled) << "autre installation : " << pulled.error();
            EXPECT_EQ(shop_text(c.query(n)), c.expected) << "ordre n° " << orders.size();
            EXPECT_EQ(other_text(c.query(n)), c.expected) << "ordre n° " << orders.size();
            EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_unknown_ops") + "/" +
                          other_text("SELECT COUNT(*) FROM sync_unknown_ops"),
                      "0/0");
            if (orders.empty()) break;
        }
    }
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_conflicts") + "/" +
                  other_text("SELECT COUNT(*) FROM sync_conflicts"),
              "0/0");
}

}  // namespace
}  // namespace tarveno::testing

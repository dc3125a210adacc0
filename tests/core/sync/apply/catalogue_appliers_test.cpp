// Appliers of pulled products, stock baselines and stock adjustments.
#include "tests/core/sync/apply/apply_fixture.hpp"

#include <limits>

namespace tarveno::testing {
namespace {

using nlohmann::json;

json product(const std::string& id, const std::string& code, const std::string& stamp) {
    return {{"id", id}, {"code", code}, {"name", "Huile"}, {"stock", 5}, {"price", 800}, {"cost", 600},
            {"updated_at", stamp},
            {"variants", {{{"id", id + "-V1"}, {"value", "1L"}, {"stock", 2}}}},
            {"units", {{{"id", id + "-U1"}, {"name", "carton"}, {"factor", 12}, {"price", 9000}}}}};
}

// A count that arrives before its product is kept with its time, and sets
// the product's stock when the product arrives: the count plus the movements
// written after it (one written before it is already in it).
TEST_F(ApplyTest, ACountArrivingBeforeItsProductIsKeptThenApplied) {
    json baseline = {{"id", "PRD-9"}, {"stock", 30}, {"variants", {{{"value", "1L"}, {"stock", 7}}}}};
    apply(op("SYN-1", "COM-1", "stock_set", "PRD-9", "insert", baseline));
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_counts WHERE product_id='PRD-9'"), 2);
    // Sales of the product made here meanwhile, one before the count and one after.
    f.exec(
        "INSERT INTO stock_movements (id, commerce_id, product_id, qty_delta, kind, created_at) VALUES "
        "('M-before','COM-1','PRD-9',-2,'sale','2026-03-05T09:00:00+00:00'),"
        "('M-after','COM-1','PRD-9',-3,'sale','2026-03-05T11:00:00+00:00')");
    apply(op("SYN-2", "COM-1", "product", "PRD-9", "insert", product("PRD-9", "H1", "2026-03-05T08:00:00+00:00")));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-9'"), 27);
    EXPECT_EQ(number("SELECT stock FROM product_variants WHERE id='PRD-9-V1'"), 7);
    // The same count arriving again after later sales does not reset the stock.
    f.exec("UPDATE products SET stock = 20 WHERE id='PRD-9'");
    apply(op("SYN-1", "COM-1", "stock_set", "PRD-9", "insert", baseline));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-9'"), 20);
}

// A baseline that an earlier version parked before its product arrived is
// still applied when the product comes.
TEST_F(ApplyTest, ABaselineParkedByAnEarlierVersionIsAppliedWithItsProduct) {
    f.exec(
        "INSERT INTO pending_stock_baselines (product_id, commerce_id, payload) VALUES "
        "('PRD-9','COM-1','{\"id\":\"PRD-9\",\"stock\":30}');"
        "INSERT INTO stock_movements (id, commerce_id, product_id, qty_delta, kind, created_at) VALUES "
        "('M-local','COM-1','PRD-9',-3,'sale','2026-03-05')");
    apply(op("SYN-2", "COM-1", "product", "PRD-9", "insert",
             product("PRD-9", "H1", "2026-03-05T08:00:00+00:00")));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-9'"), 27);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_stock_baselines"), 0);
}

TEST_F(ApplyTest, ANewProductWhoseCodeIsTakenIsHeldWithoutChildrenAndKeepsItsCount) {
    apply(op("SYN-0", "COM-1", "stock_set", "PRD-9", "insert", json{{"id", "PRD-9"}, {"stock", 30}}));
    apply(op("SYN-1", "COM-1", "product", "PRD-9", "insert", product("PRD-9", "P1", "2026-03-05T08:00:00+00:00")));
    EXPECT_TRUE(quarantined("SYN-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_units WHERE product_id='PRD-9'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_variants WHERE product_id='PRD-9'"), 0);
    EXPECT_EQ(number("SELECT stock FROM stock_counts WHERE product_id='PRD-9' AND variant=''"), 30);
}

TEST_F(ApplyTest, ProductLastWriterWinsAndForeignIdsAreRefused) {
    apply(op("SYN-1", "COM-1", "product", "PRD-9", "insert", product("PRD-9", "H1", "2026-03-05T09:00:00+00:00")));
    json older = product("PRD-9", "H1", "2026-03-05T08:00:00+00:00");
    older["price"] = 1;
    apply(op("SYN-2", "COM-1", "product", "PRD-9", "update", older));
    EXPECT_EQ(number("SELECT price FROM products WHERE id='PRD-9'"), 800);
    json newer = product("PRD-9", "H1", "2026-03-05T10:00:00+00:00");
    newer["price"] = 900;
    newer["units"] = json::array();
    apply(op("SYN-3", "COM-1", "product", "PRD-9", "update", newer));
    EXPECT_EQ(number("SELECT price FROM products WHERE id='PRD-9'"), 900);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-9'"), 5);  // stock kept on update
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_units WHERE product_id='PRD-9'"), 0);
    // The same product id pulled for another commerce changes nothing.
    json hostile = product("PRD-9", "X", "2027-01-01T00:00:00+00:00");
    apply(op("SYN-4", "COM-2", "product", "PRD-9", "update", hostile));
    EXPECT_EQ(text("SELECT commerce_id || '/' || code FROM products WHERE id='PRD-9'"), "COM-1/H1");
    EXPECT_NE(last_error("SYN-4").find("produit PRD-9 appartient à un autre commerce"), std::string::npos);
}

TEST_F(ApplyTest, StockAdjustmentsMoveStockOnceAndOwnBaselinesAreIgnored) {
    json adj = {{"ref", "INV-1"},
                {"stock_movements", {{{"id", "SM-1"}, {"product_id", "PRD-1"}, {"qty_delta", 4}, {"kind", "inventory"}}}}};
    apply(op("SYN-1", "COM-1", "stock_adjustment", "INV-1", "insert", adj));
    apply(op("SYN-2", "COM-1", "stock_adjustment", "INV-1", "insert", adj));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 14);
    // A movement keeps its document's reference, and none stays none.
    json bare = {{"ref", nullptr},
                 {"stock_movements", {{{"id", "SM-3"}, {"product_id", "PRD-1"}, {"qty_delta", -1}, {"kind", "adjustment"}}}}};
    apply(op("SYN-1b", "COM-1", "stock_adjustment", "PRD-1", "update", bare));
    EXPECT_EQ(text("SELECT group_concat(id || '=' || COALESCE(ref, '<null>'), ',') FROM (SELECT * FROM stock_movements "
                   "WHERE id IN ('SM-1','SM-3') ORDER BY id)"),
              "SM-1=INV-1,SM-3=<null>");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 13);
    apply(op("SYN-3", "COM-1", "stock_set", "PRD-1", "insert", json{{"id", "PRD-1"}, {"stock", 99}}, std::string(kDeviceId)));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 13);
    json nan_like = {{"stock_movements", {{{"id", "SM-2"}, {"product_id", "PRD-1"}, {"qty_delta", 1e308}}}}};
    nan_like["stock_movements"][0]["qty_delta"] = std::numeric_limits<double>::infinity();
    apply(op("SYN-4", "COM-1", "stock_adjustment", "X", "insert", nan_like));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 13);
}

}  // namespace
}  // namespace tarveno::testing

/*
 * Keeps the newest known count of each stock level and rebuilds levels from it, as that count plus
 * the movements stamped after it. Claiming a count records it in stock_counts and leaves the level
 * alone; the products and product_variants rows change through set_level_from_count, which the
 * settling and applying functions call. No transaction is opened here, so a caller that needs the
 * claim and the level to change together has to hold one.
 */
#include "core/sync/stock_counts.hpp"

#include <vector>

namespace tarveno::sync {

Result<std::optional<StockCount>> stock_count_of(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view product_id, std::string_view variant) {
    db::Stmt st = conn.prepare(
        "SELECT counted_at, record_id, stock FROM stock_counts WHERE product_id=?1 AND variant=?2 AND "
        "commerce_id=?3");
    // Bound in the order of the SQL's numbers, which is not that of the function's parameters.
    st.bind_all(product_id, variant, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<StockCount>{};
    return std::optional<StockCount>(StockCount{Stamp(st.text(0)), st.text(1), st.f64(2)});
}

namespace {
// The conflict key leaves out the commerce, so a level has one row, and a claimed count replaces
// its time, record, value and commerce together.
constexpr std::string_view kRememberCountSql =
    "INSERT INTO stock_counts (commerce_id, product_id, variant, counted_at, record_id, stock) "
    "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(product_id, variant) DO UPDATE SET "
    "commerce_id=excluded.commerce_id, counted_at=excluded.counted_at, "
    "record_id=excluded.record_id, stock=excluded.stock";
}  // namespace

Result<bool> claim_stock_count(db::Connection& conn, std::string_view commerce_id,
                               std::string_view product_id, std::string_view variant, const WriteStamp& stamp,
                               double stock) {
    TV_TRY_ASSIGN(const std::optional<StockCount> known,
                  stock_count_of(conn, commerce_id, product_id, variant));
    // With no count known the claim goes ahead whatever its stamp; a losing one leaves the stored
    // row untouched.
    if (known && !written_after(stamp, {known->counted_at, known->record_id})) return false;
    TV_TRY(db::execute(conn, kRememberCountSql, commerce_id, product_id, variant, stamp.at, stamp.record_id,
                       stock));
    return true;
}

Status claim_own_stock_count(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                             std::string_view variant, const WriteStamp& stamp, double stock) {
    TV_TRY_ASSIGN(const bool newest, claim_stock_count(conn, commerce_id, product_id, variant, stamp, stock));
    if (newest) return {};
    return fail(CoreError::internal("comptage local non daté après le comptage qu'il remplace : " +
                                    std::string(product_id) + " (" + stamp.at.text() + ")"));
}

Result<std::optional<Stamp>> newest_stock_stamp(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view product_id) {
    // Each inner max is NULL when its table holds nothing for the product, and the outer one skips
    // NULLs: counts up to 10:00 and movements up to 10:05 give 10:05. A movement without a stamp
    // of its own goes by its created_at.
    TV_TRY_ASSIGN(const std::optional<std::string> at,
                  db::query_text(conn,
                                 "SELECT max(t) FROM (SELECT max(counted_at) AS t FROM stock_counts WHERE "
                                 "product_id=?1 AND commerce_id=?2 UNION ALL SELECT max(COALESCE(stamp, "
                                 "created_at)) FROM stock_movements WHERE product_id=?1 AND commerce_id=?2)",
                                 product_id, commerce_id));
    if (!at) return std::optional<Stamp>{};
    return std::optional<Stamp>(Stamp(*at));
}

Result<std::optional<Stamp>> newest_count_stamp(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view product_id) {
    // Covers the product's level and its variants together, so a movement stamped after the result
    // is later than the counts of both levels it may touch.
    TV_TRY_ASSIGN(const std::optional<std::string> at,
                  db::query_text(conn,
                                 "SELECT max(counted_at) FROM stock_counts WHERE product_id=?1 AND commerce_id=?2",
                                 product_id, commerce_id));
    if (!at) return std::optional<Stamp>{};
    return std::optional<Stamp>(Stamp(*at));
}

Result<bool> in_stock_count(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                            std::string_view variant, const Stamp& at) {
    TV_TRY_ASSIGN(const std::optional<std::string> counted_at,
                  db::query_text(conn,
                                 "SELECT counted_at FROM stock_counts WHERE product_id=?1 AND variant=?2 AND "
                                 "commerce_id=?3",
                                 product_id, variant, commerce_id));
    // The bound is inclusive, the complement of the strict one in movements_after: a movement
    // stamped 10:00 is inside a count of 10:00 and is not added to it again. Without a count the
    // answer is false.
    return counted_at && at <= Stamp(*counted_at);
}

Result<double> movements_after(db::Connection& conn, std::string_view commerce_id,
                               std::string_view product_id, std::string_view variant,
                               const Stamp& after) {
    // A variant's level moves with its own movements; the product's with all.
    db::Stmt st = conn.prepare(
        "SELECT COALESCE(SUM(qty_delta), 0) FROM stock_movements WHERE commerce_id=?1 AND product_id=?2 "
        "AND COALESCE(stamp, created_at) > ?3 AND (?4 = '' OR variant = ?4)");
    st.bind_all(commerce_id, product_id, after, variant);
    TV_TRY_ASSIGN(const bool row, st.step());
    return row ? st.f64(0) : 0.0;
}

Status set_level_from_count(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                            std::string_view variant, const StockCount& count) {
    TV_TRY_ASSIGN(const double later,
                  movements_after(conn, commerce_id, product_id, variant, count.counted_at));
    // Computed afresh rather than adjusted, so a repeat gives the same level: a count of 10 with
    // later movements of -2 and +5 gives 13 each time.
    const double level = count.stock + later;
    if (variant.empty()) {
        return db::execute(conn, "UPDATE products SET stock=?3 WHERE id=?1 AND commerce_id=?2", product_id,
                           commerce_id, level);
    }
    // The variant's row is reached through its product to keep to the commerce. When the variant
    // has not arrived the UPDATE matches no row, and apply_known_counts can set the level later.
    return db::execute(conn,
                       "UPDATE product_variants SET stock=?3 WHERE product_id=?1 AND value=?4 "
                       "AND product_id IN (SELECT id FROM products WHERE commerce_id=?2)",
                       product_id, commerce_id, level, variant);
}

Status settle_on_newest_count(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                              std::optional<std::string_view> variant, const Stamp& at) {
    auto settle = [&](std::string_view level) -> Status {
        TV_TRY_ASSIGN(const std::optional<StockCount> count,
                      stock_count_of(conn, commerce_id, product_id, level));
        // A movement later than the count stays as the caller added it. Otherwise the level is
        // rebuilt: with a count of 10 and a movement of -2 both at 10:00, the caller's 8 goes back
        // to 10.
        if (!count || at > count->counted_at) return {};
        return set_level_from_count(conn, commerce_id, product_id, level, *count);
    };
    TV_TRY(settle(kProductLevel));
    if (variant && !variant->empty()) TV_TRY(settle(*variant));
    return {};
}

Status apply_known_counts(db::Connection& conn, std::string_view commerce_id, std::string_view product_id) {
    // The rows are gathered first and the SELECT ends with its block, so that this read is no
    // longer open while the levels are updated.
    std::vector<std::pair<std::string, StockCount>> counts;
    {
        db::Stmt st = conn.prepare(
            "SELECT variant, counted_at, record_id, stock FROM stock_counts WHERE product_id=?1 AND "
            "commerce_id=?2");
        st.bind_all(product_id, commerce_id);
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            counts.push_back({st.text(0), StockCount{Stamp(st.text(1)), st.text(2), st.f64(3)}});
        }
    }
    for (const auto& [variant, count] : counts)
        TV_TRY(set_level_from_count(conn, commerce_id, product_id, variant, count));
    return {};
}

}  // namespace tarveno::sync

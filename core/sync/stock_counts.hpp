// core/sync/stock_counts.hpp
// The counts that stock levels stand on. A count (a "stock_set" record: a
// product's creation with its stock, a re-sent level) sets a product's stock
// and its tracked variants'; movements (sales, returns, receptions,
// adjustments, corrections…) add to it. Every installation keeps, per product
// and per variant, the newest count it knows (by its record's time and id)
// with its value, and holds the stock at that count plus the movements
// written after it: a movement written before the newest count is already in
// it. Whatever order the records arrive in, the stock ends the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/newest_writes.hpp"

namespace tarveno::sync {

// The product's own level, beside its variants' (named by their value).
inline constexpr std::string_view kProductLevel = "";

struct StockCount {
    Stamp counted_at;
    std::string record_id;
    double stock = 0;
};

// The newest count of the product's level (kProductLevel) or of one of its
// variants, in the commerce; none when no count is known here.
[[nodiscard]] Result<std::optional<StockCount>> stock_count_of(db::Connection& conn,
                                                               std::string_view commerce_id,
                                                               std::string_view product_id,
                                                               std::string_view variant);

// Remembers the count when it is newer than the one known: gives whether it was.
[[nodiscard]] Result<bool> claim_stock_count(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view product_id, std::string_view variant,
                                             const WriteStamp& stamp, double stock);

// A count written here goes through the same comparison as a pulled one: it
// is stamped after every count and movement of the product known here
// (newest_stock_stamp), so it is the newest, and is remembered as such.
// Were it not, the write fails rather than leave installations apart.
[[nodiscard]] Status claim_own_stock_count(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view product_id, std::string_view variant,
                                           const WriteStamp& stamp, double stock);

// The newest stamp of the product's counts and movements known here, or none:
// what a count of the product is stamped after.
[[nodiscard]] Result<std::optional<Stamp>> newest_stock_stamp(db::Connection& conn, std::string_view commerce_id,
                                                              std::string_view product_id);

// The newest stamp of the product's counts known here, or none: what a
// movement of the product is stamped after, so that it is never taken for
// one already in a count.
[[nodiscard]] Result<std::optional<Stamp>> newest_count_stamp(db::Connection& conn, std::string_view commerce_id,
                                                              std::string_view product_id);

// Whether a movement of the level written at `at` is already in the newest
// count known (written at the count's time or before it).
[[nodiscard]] Result<bool> in_stock_count(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view product_id, std::string_view variant,
                                          const Stamp& at);

// What the movements of the level stored here and written after `after` add up to.
[[nodiscard]] Result<double> movements_after(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view product_id, std::string_view variant,
                                             const Stamp& after);

// Sets the level (the product's row, or its variant's when there is one) to
// the count plus the movements written after it.
[[nodiscard]] Status set_level_from_count(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view product_id, std::string_view variant,
                                          const StockCount& count);

// After a movement written here stamped `at`: a level whose newest count has
// the same stamp (a count of the same write, made before the movement) holds
// the movement in that count on every other installation, so it goes back
// here too to the count plus the movements written after it. The caller has
// already moved the level.
[[nodiscard]] Status settle_on_newest_count(db::Connection& conn, std::string_view commerce_id,
                                            std::string_view product_id,
                                            std::optional<std::string_view> variant, const Stamp& at);

// Sets every level of the product that a known count covers: for a product or
// a variant that arrives after its count.
[[nodiscard]] Status apply_known_counts(db::Connection& conn, std::string_view commerce_id,
                                        std::string_view product_id);

}  // namespace tarveno::sync

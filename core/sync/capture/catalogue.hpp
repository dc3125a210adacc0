// core/sync/capture/catalogue.hpp
// Change records of the catalogue and the stock: products, categories, stock
// levels, stock movements, closed or cancelled stock-taking sessions and
// attachments. Each runs on the caller's connection, inside its transaction
// when it has one, and appends nothing when it fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "product" with the caller's operation word ("insert" or "update"): the row
// with its units, variants and cell codes. `base_updated_at` is the updated_at
// the client read before an edit (null in the payload when none).
[[nodiscard]] Status capture_product(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view product_id, std::string_view operation,
                                     std::string_view now,
                                     std::optional<std::string_view> base_updated_at = std::nullopt);

// "category" / "upsert".
[[nodiscard]] Status capture_category(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view category_id, std::string_view now);

// "stock_set" / "set", keyed by the product: its stock and the stocks of its
// tracked variants.
[[nodiscard]] Status capture_stock_level(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view product_id, std::string_view now);

// One stock movement: what its row and its part of a change record hold
// besides its document's reference and time.
struct StockMovement {
    std::string_view id;
    std::string_view product_id;
    std::optional<std::string_view> variant;
    double qty_delta = 0;
    std::string_view kind;  // "sale", "return", "cancel", "adjustment", "inventory"…
};

// Inserts the movement's row with its document's reference and time, and
// gives the movement as its document's change record carries it (the list
// rows::stock_movement()). The stock columns themselves are the caller's.
[[nodiscard]] Result<nlohmann::json> write_stock_movement(db::Connection& conn, std::string_view commerce_id,
                                                          const StockMovement& movement,
                                                          std::optional<std::string_view> ref,
                                                          std::string_view now);

// Inserts one stock_movements row ("STM-" id) and appends "stock_adjustment" /
// "update" keyed by the product. The stock columns themselves are the
// caller's to change. The row and its record are written together or not at all.
[[nodiscard]] Status record_stock_movement(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view product_id,
                                           std::optional<std::string_view> variant, double qty_delta,
                                           std::string_view kind, std::optional<std::string_view> ref,
                                           std::string_view now);

// "inventory" / "insert": the session with all its counts.
[[nodiscard]] Status capture_inventory_session(db::Connection& conn, std::string_view commerce_id,
                                               std::string_view session_id, std::string_view now);

// "attachment" / "insert".
[[nodiscard]] Status capture_attachment(db::Connection& conn, std::string_view commerce_id,
                                        std::string_view attachment_id, std::string_view now);

}  // namespace tarveno::sync

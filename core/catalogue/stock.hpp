// core/catalogue/stock.hpp
// Stock of the catalogue: the sold-on-demand test that every stock-moving
// operation asks first, the restock of a return or a cancellation, the manual
// stock adjustment with its movement, and
// the re-emission of stock levels for the commerce's other devices.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/capture/catalogue.hpp"

namespace tarveno::catalogue {

// Whether the product's stock is tracked: false only for a product of the
// commerce whose suivi_stock is 0. A blank id, a missing row or a NULL flag
// answer true; a failed read is its error.
Result<bool> read_suivi_stock(db::Connection& conn, std::string_view commerce_id, std::string_view product_id);

// Puts `movement.qty_delta` back into the stock of a tracked product, and
// of its variant when that variant keeps a stock, and writes the movement
// with its document's reference and time (a return, a cancellation). Gives
// the movement as the document's change record carries it; none, and nothing
// written, for a product whose stock is not tracked. The product's updated_at
// stays: it dates the catalogue's edits.
Result<std::optional<nlohmann::json>> restock(db::Connection& conn, std::string_view commerce_id,
                                              const sync::StockMovement& movement, std::string_view ref,
                                              std::string_view now);

inline constexpr std::string_view kAdjustEntry = "Entrée";
inline constexpr std::string_view kAdjustExit = "Sortie";
inline constexpr std::string_view kAdjustCorrection = "Correction";

struct AdjustStockInput {
    std::string product_id;
    // "Entrée", "Sortie" or "Correction", compared byte for byte.
    std::string adjustment_type;
    // The variant's value; none adjusts the product itself.
    std::optional<std::string> variant;
    // Stored as the movement's reference.
    std::optional<std::string> note;
    // Quantity moved, or the new stock of a correction.
    double qty = 0;
};

// Changes the stock of a product (or of one of its variants) and records one
// "adjustment" movement with its change record, all in one transaction. The
// current stock is read inside that transaction, under the writer lock, so
// concurrent adjustments of one product each count. Needs ajuster_stock.
// Gives the new stock of the product, or of the variant when one is named.
Result<double> adjust_stock(db::Connection& conn, const MemberContext& caller, const AdjustStockInput& input);

// Appends a fresh "stock_set" change record for the product named (trimmed;
// an inactive one too), or for every active product of the commerce when the
// id is absent or blank. Needs modifier_parametres. All records are written
// in one transaction. Gives the number of products captured.
Result<int64_t> resync_stock(db::Connection& conn, const MemberContext& caller,
                             const std::optional<std::string>& product_id);

}  // namespace tarveno::catalogue

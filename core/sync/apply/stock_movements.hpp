// core/sync/apply/stock_movements.hpp
// The stock movements that pulled sales, returns, cancellations and stock
// adjustments carry: stored once, stock moved once, negative stock noted.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync::apply {

// Applies each movement of the JSON array `movements` (elements without a
// text id are skipped). A movement on another commerce's product or with a
// quantity that is not finite refuses the whole record. Each movement keeps
// the document's `ref` as the installation that wrote it did: none stays NULL.
// A movement is dated `date` (the document's date, unless the movement
// carries the writer's own) and goes by `stamp`, its record's created_at.
[[nodiscard]] Status apply_stock_movements(db::Connection& conn, std::string_view commerce_id,
                                           std::optional<std::string_view> ref, std::string_view date,
                                           std::string_view stamp, const nlohmann::json& movements);

}  // namespace tarveno::sync::apply

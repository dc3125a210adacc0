// core/sync/capture/supplier.hpp
// Change records of the supplier side: suppliers and purchases with their
// lines (a supplier debt and its payments: core/sync/capture/balances).
#pragma once

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "supplier" with the caller's word ("insert" or "update").
[[nodiscard]] Status capture_supplier(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view supplier_id, std::string_view operation,
                                      std::string_view now);

// "purchase" / "upsert": the purchase with every line under "items".
[[nodiscard]] Status capture_purchase(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view purchase_id, std::string_view now);

}  // namespace tarveno::sync

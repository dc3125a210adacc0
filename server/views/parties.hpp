// server/views/parties.hpp
// Read views of the commerce's customers and suppliers, with their running
// balances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// Every customer of the commerce not marked "Supprimé", by name, written
// straight from the rows as the whole answer {"clients": [...]} (no document
// is built: the list can hold thousands of customers). The 30-day purchase
// window is taken from the clock. A failed read gives no partial text.
[[nodiscard]] Result<std::string> write_client_list(db::Connection& conn, std::string_view commerce_id);

// Every supplier of the commerce not marked "Supprimé", by name: the array
// under "fournisseurs", written into `w`.
[[nodiscard]] Status write_supplier_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// The commerce's customer credits, those with something left to pay first,
// newest first within each group, at most 300: the array under "credits".
[[nodiscard]] Status write_credit_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// The commerce's supplier debts, in the same order and limit: "dettes".
[[nodiscard]] Status write_debt_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// Filter and page of the purchase list.
struct PurchaseListFilter {
    std::optional<std::string> from;  // first day, any text that SQLite's date() reads
    std::optional<std::string> to;    // last day
    std::optional<int64_t> limit;     // 200 when absent, clamped to 1..1000
    std::optional<int64_t> offset;    // 0 when absent or below 1
};

// The commerce's purchases dated by reception, else by order, latest first:
// "achats".
[[nodiscard]] Status write_purchase_rows(db::Connection& conn, std::string_view commerce_id,
                                         const PurchaseListFilter& filter, JsonWriter& w);

// The lines of one purchase of the commerce (empty for another commerce's):
// "lignes".
[[nodiscard]] Status write_purchase_item_rows(db::Connection& conn, std::string_view purchase_id,
                                              std::string_view commerce_id, JsonWriter& w);

}  // namespace tarveno::read

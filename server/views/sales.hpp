// server/views/sales.hpp
// Read views of sales: the state label shown for a sale, the sale list, and
// the header and lines of one sale.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// The label of a sale's state: "Payée", "Crédit", "Partiel", "Remboursée",
// "Annulée", "Retournée" or "Retour partiel". `tolerance` is half of the
// smallest unit of the commerce's currency.
std::string label_sale_state(std::string_view stored_state, double received, bool has_credit,
                             double credit_remaining, double credit_paid, double tolerance);

// Filters of the sale list (GET /api/ventes).
struct SaleListFilter {
    std::optional<std::string> from;  // first day, any text that SQLite's date() reads
    std::optional<std::string> to;    // last day
    std::optional<int64_t> limit;     // 200 when absent, clamped to 1..1000
    std::optional<int64_t> offset;    // 0 when absent or below 1
};

// The sale list of a commerce, newest first: the array under "ventes",
// written into `w` or returned as a value.
[[nodiscard]] Status write_sale_rows(db::Connection& conn, std::string_view commerce_id,
                                     const SaleListFilter& filter, double tolerance, JsonWriter& w);
[[nodiscard]] Result<nlohmann::json> read_sale_rows(db::Connection& conn, std::string_view commerce_id,
                                                    const SaleListFilter& filter, double tolerance);

// The header object of one sale of the commerce ("entete"). Any error (no
// row included) means the sale is answered as not found.
[[nodiscard]] Result<nlohmann::json> read_sale_header(db::Connection& conn, std::string_view sale_id,
                                                      std::string_view commerce_id, double tolerance);

// The lines of one sale of the commerce ("lignes"), with the quantity already
// returned of each.
[[nodiscard]] Result<nlohmann::json> read_sale_item_rows(db::Connection& conn, std::string_view sale_id,
                                                         std::string_view commerce_id);

// The payments of one sale of the commerce ("paiements"), each with the
// treasury account that received it (type and title, null without one).
[[nodiscard]] Result<nlohmann::json> read_sale_payment_rows(db::Connection& conn, std::string_view sale_id,
                                                            std::string_view commerce_id);

}  // namespace tarveno::read

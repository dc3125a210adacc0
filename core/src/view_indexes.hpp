// Indexes that the list views and the search need besides those of the
// tables' own steps: each list then reaches its commerce's rows (and the
// correlated sums their parent's rows) through an index instead of a scan.
// Meant to run as one migration step of its own; every statement is
// idempotent and no table is changed.
#pragma once

#include <string_view>

namespace tarveno {

inline constexpr std::string_view kViewIndexesStepName = "0092_index_listes";

// The name-ordered lists (stock, catalogue, product search, customers,
// suppliers) walk these in order instead of sorting the whole commerce, and
// the supplier list sums a supplier's purchases without scanning the
// commerce's purchases. The search by a text inside names, codes and sale
// references cannot seek; it reads the commerce's rows from the two covering
// indexes (products by name, sales by time) without touching the tables,
// about four times faster on a large commerce. The other list indexes come with the step
// "0091_index_vues".
inline constexpr std::string_view kViewIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_products_name ON products(commerce_id, active, name, code, stock);\n"
    "CREATE INDEX IF NOT EXISTS idx_clients_name ON clients(commerce_id, name);\n"
    "CREATE INDEX IF NOT EXISTS idx_suppliers_name ON suppliers(commerce_id, name);\n"
    "CREATE INDEX IF NOT EXISTS idx_purchases_supplier ON purchases(commerce_id, supplier_id, ordered_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_sales_ref_search ON sales(commerce_id, created_at, ref, total);\n";

}  // namespace tarveno

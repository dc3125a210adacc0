// core/catalogue/products.hpp
// Products of the catalogue with their sale units, variants, price cells and
// cell barcodes: the shared validation, the child-row writers, the categories
// and suppliers found or created by name, and creation, update and
// deactivation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/catalogue/types.hpp"

namespace tarveno::catalogue {

// The pure checks shared by creation and update, in their fixed order. A
// quantity or price that is not a finite number fails the check of its value.
Status validate_product_fields(std::optional<double> initial_stock, std::optional<double> stock_min,
                               std::optional<double> stock_max, const std::vector<UnitInput>& units,
                               const std::vector<VariantInput>& variants,
                               const std::vector<PriceCell>& prices);

// The category (or supplier) named on a product: the given id (trimmed,
// unchecked), else the row of that name (ASCII case folded), else a new row
// with its change record.
Result<std::optional<std::string>> resolve_category(db::Connection& conn, std::string_view commerce_id,
                                                    const std::optional<std::string>& category_id,
                                                    const std::optional<std::string>& category_name,
                                                    std::string_view now);
Result<std::optional<std::string>> resolve_supplier(db::Connection& conn, std::string_view commerce_id,
                                                    const std::optional<std::string>& supplier_id,
                                                    const std::optional<std::string>& supplier_name,
                                                    std::string_view now);

Status insert_product_units(db::Connection& conn, std::string_view product_id,
                            const std::vector<UnitInput>& units);
Status insert_product_variants(db::Connection& conn, std::string_view product_id,
                               const std::vector<VariantInput>& variants);
// The compact JSON text of the price cells; none for an empty list.
std::optional<std::string> price_matrix_json(const std::vector<PriceCell>& prices);
Status set_price_matrix(db::Connection& conn, std::string_view product_id,
                        const std::vector<PriceCell>& prices);
Status replace_cell_codes(db::Connection& conn, std::string_view product_id,
                          const std::vector<CellCodeInput>& cell_codes);

// Needs gerer_produits. Writes the product and everything it names in one
// transaction with its change records.
Result<ProductOutput> create_product(db::Connection& conn, const MemberContext& caller,
                                     const CreateProductInput& input);
// Needs gerer_produits. Rewrites the product named by input.id (optimistic
// check on original_updated_at), merging its variants by value.
Result<ProductOutput> update_product(db::Connection& conn, const MemberContext& caller,
                                     const UpdateProductInput& input);
// Needs gerer_produits. Marks the product inactive; the update and its
// change record are kept or dropped together.
Status deactivate_product(db::Connection& conn, const MemberContext& caller, std::string_view product_id);

}  // namespace tarveno::catalogue

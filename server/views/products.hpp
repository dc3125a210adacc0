// server/views/products.hpp
// Read views of products and stock: the stock list, the catalogue of the
// point of sale with the units, variants and cell codes of every product,
// the detail lists of one product and its stock history.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// Active products of the commerce by name: the array under "produits" of
// GET /api/stock, written into `w`.
[[nodiscard]] Status write_stock_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// Active products of the commerce by name, without their child lists.
[[nodiscard]] Result<nlohmann::json> read_catalogue_rows(db::Connection& conn, std::string_view commerce_id);

// How the catalogue reads the product rows and the child lists: chosen by
// size (one pass over each table when the commerce's active products are at
// least half of all product rows, else through the commerce's products), or
// either way by choice (the tests compare them). Both give the same answer.
enum class CatalogueRead { kChosen, kThroughProducts, kWholeTables };

// The whole catalogue: {"produits": [...]}, each product with "units",
// "variants" and "cell_codes". A fixed number of statements whatever the
// size, in one read transaction; the answer is written straight into `w`
// (or returned as a value).
[[nodiscard]] Status write_catalogue(db::Connection& conn, std::string_view commerce_id, JsonWriter& w,
                                     CatalogueRead children = CatalogueRead::kChosen);
[[nodiscard]] Result<nlohmann::json> read_catalogue(db::Connection& conn, std::string_view commerce_id);

// The child lists of one product of the commerce (GET /api/produits/:id).
[[nodiscard]] Result<nlohmann::json> read_product_unit_rows(db::Connection& conn, std::string_view product_id,
                                                            std::string_view commerce_id);
[[nodiscard]] Result<nlohmann::json> read_product_variant_rows(db::Connection& conn,
                                                               std::string_view product_id,
                                                               std::string_view commerce_id);
[[nodiscard]] Result<nlohmann::json> read_product_cell_code_rows(db::Connection& conn,
                                                                 std::string_view product_id,
                                                                 std::string_view commerce_id);

// The product object of GET /api/produits/:id without its child lists: the
// product row of the commerce (inactive ones too), its category and supplier
// names, with `id` copied from the request. No row is an error.
Result<nlohmann::json> read_product_header(db::Connection& conn, std::string_view product_id,
                                           std::string_view commerce_id);

// The whole product object of GET /api/produits/:id; none when the product
// row of the commerce cannot be read, an error when a child list fails.
Result<std::optional<nlohmann::json>> read_product_detail(db::Connection& conn, std::string_view product_id,
                                                          std::string_view commerce_id);

// The 300 newest stock movements of one product: the array under "mouvements".
[[nodiscard]] Status write_stock_movement_rows(db::Connection& conn, std::string_view product_id,
                                               std::string_view commerce_id, JsonWriter& w);

// The price cells of a product from its stored price matrix text: an empty
// array for NULL or a text that is not JSON, else the parsed value.
nlohmann::json parse_price_matrix(const std::optional<std::string>& text);

}  // namespace tarveno::read

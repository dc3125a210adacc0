// core/catalogue/types.hpp
// The plain structs that the product, inventory and image functions take and
// give (request fields with their unit, variant, price-cell and cell-code
// elements, and the answers built from stored rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarveno::catalogue {

// One sale unit (element of units).
struct UnitInput {
    std::string name;
    double factor = 0;
    double price = 0;
    std::optional<std::string> ref_unit_id;
    std::optional<std::string> barcode;

    bool operator==(const UnitInput&) const = default;
};

// One variant (element of variants); none for stock is an untracked variant.
struct VariantInput {
    std::string value;
    std::optional<double> stock;
    std::optional<double> price;
    std::optional<std::string> barcode;

    bool operator==(const VariantInput&) const = default;
};

// One cell of the price grid (element of prices).
struct PriceCell {
    std::string unit;
    std::string variant;
    double price = 0;

    bool operator==(const PriceCell&) const = default;
};

// The barcode of one unit and variant cell (element of cell_codes).
struct CellCodeInput {
    std::string unit;
    std::string variant;
    std::string barcode;

    bool operator==(const CellCodeInput&) const = default;
};

// Body of "POST /api/produits".
struct CreateProductInput {
    std::string code;
    std::string name;
    double price = 0;
    double cost = 0;
    bool suivi_stock = true;
    std::optional<std::string> barcode;
    std::optional<std::string> base_unit;
    std::optional<double> stock;
    std::optional<double> stock_min;
    std::optional<double> stock_max;
    std::optional<std::string> category_id;
    std::optional<std::string> category_name;
    std::optional<std::string> supplier_id;
    std::optional<std::string> supplier_name;
    std::vector<UnitInput> units;
    std::vector<VariantInput> variants;
    std::vector<PriceCell> prices;
    std::vector<CellCodeInput> cell_codes;

    bool operator==(const CreateProductInput&) const = default;
};

// Body of "POST /api/produits/:id"; the route puts the path's id into id.
struct UpdateProductInput {
    std::string id;
    std::string code;
    std::string name;
    double price = 0;
    double cost = 0;
    bool suivi_stock = true;
    std::optional<std::string> barcode;
    std::optional<std::string> base_unit;
    std::optional<double> stock_min;
    std::optional<double> stock_max;
    std::optional<std::string> category_id;
    std::optional<std::string> category_name;
    std::optional<std::string> supplier_id;
    std::optional<std::string> supplier_name;
    std::vector<UnitInput> units;
    std::vector<VariantInput> variants;
    std::vector<PriceCell> prices;
    std::vector<CellCodeInput> cell_codes;
    std::optional<std::string> original_updated_at;

    bool operator==(const UpdateProductInput&) const = default;
};

// Body of "POST /api/inventaires".
struct CreateInventorySessionInput {
    std::string title;
    std::string scope;
    std::optional<std::string> scope_value;
    bool blind_count = false;

    bool operator==(const CreateInventorySessionInput&) const = default;
};

// Body of "POST /api/inventaires/:id/count".
struct SaveCountInput {
    std::string count_id;
    double counted_qty = 0;

    bool operator==(const SaveCountInput&) const = default;
};

// A stock-taking session.
struct InventorySessionOutput {
    std::string id;
    std::string title;
    std::string scope;
    std::optional<std::string> scope_value;
    bool blind_count = false;
    std::optional<std::string> responsible_name;
    std::string status;
    std::string created_at;
    std::optional<std::string> closed_at;
    std::int64_t total_lines = 0;
    std::int64_t counted_lines = 0;
    std::int64_t variances = 0;

    bool operator==(const InventorySessionOutput&) const = default;
};

// One count line of a stock-taking session.
struct InventoryCountOutput {
    std::string id;
    std::string product_id;
    std::string product_code;
    std::string product_name;
    std::optional<std::string> variant_id;
    std::optional<std::string> variant_value;
    std::optional<double> system_qty;
    std::optional<double> counted_qty;
    std::optional<double> variance;
    bool applied = false;

    bool operator==(const InventoryCountOutput&) const = default;
};

// One image attachment.
struct PhotoOutput {
    std::string id;
    std::string data_url;

    bool operator==(const PhotoOutput&) const = default;
};

// A product written.
struct ProductOutput {
    std::string id;
    std::string code;
    std::string name;

    bool operator==(const ProductOutput&) const = default;
};

}  // namespace tarveno::catalogue

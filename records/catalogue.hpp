// records/catalogue.hpp
// Request records of the product, stock, inventory and image routes, with the
// unit, variant, price-cell and cell-code elements of a product body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// One sale unit (element of units).
struct UnitInput {
    std::string name;
    double factor = 0;
    double price = 0;
    std::optional<std::string> ref_unit_id;
    std::optional<std::string> barcode;

    static const RecordDesc& desc();
    bool operator==(const UnitInput&) const = default;
};

// One variant (element of variants); none for stock is an untracked variant.
struct VariantInput {
    std::string value;
    std::optional<double> stock;
    std::optional<double> price;
    std::optional<std::string> barcode;

    static const RecordDesc& desc();
    bool operator==(const VariantInput&) const = default;
};

// One cell of the price grid (element of prices).
struct PriceCell {
    std::string unit;
    std::string variant;
    double price = 0;

    static const RecordDesc& desc();
    bool operator==(const PriceCell&) const = default;
};

// The barcode of one unit and variant cell (element of cell_codes).
struct CellCodeInput {
    std::string unit;
    std::string variant;
    std::string barcode;

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
    bool operator==(const UpdateProductInput&) const = default;
};

// Body of "POST /api/produits/:id/stock".
struct AjusterStockBody {
    double qty = 0;
    std::optional<std::string> adjustment_type;
    std::optional<std::string> variant;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const AjusterStockBody&) const = default;
};

// Body of "POST /api/stock/resync".
struct ResyncStockBody {
    std::optional<std::string> product_id;

    static const RecordDesc& desc();
    bool operator==(const ResyncStockBody&) const = default;
};

// Body of "POST /api/inventaires".
struct CreateInventorySessionInput {
    std::string title;
    std::string scope;
    std::optional<std::string> scope_value;
    bool blind_count = false;

    static const RecordDesc& desc();
    bool operator==(const CreateInventorySessionInput&) const = default;
};

// Body of "POST /api/inventaires/:id/count".
struct SaveCountInput {
    std::string count_id;
    double counted_qty = 0;

    static const RecordDesc& desc();
    bool operator==(const SaveCountInput&) const = default;
};

// Body of "POST /api/photo/:kind/:id".
struct PhotoBody {
    std::string data_url;

    static const RecordDesc& desc();
    bool operator==(const PhotoBody&) const = default;
};

// Body of "POST /api/attachments/:owner_type/:owner_id".
struct AjoutPieceBody {
    std::string data_url;

    static const RecordDesc& desc();
    bool operator==(const AjoutPieceBody&) const = default;
};

}  // namespace tarveno::records

// records/catalogue.hpp
// Request records of the product, stock, inventory and image routes, with the
// unit, variant, price-cell and cell-code elements of a product body.
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

using UnitInput = catalogue::UnitInput;
TV_DESCRIBE(UnitInput)

using VariantInput = catalogue::VariantInput;
TV_DESCRIBE(VariantInput)

using PriceCell = catalogue::PriceCell;
TV_DESCRIBE(PriceCell)

using CellCodeInput = catalogue::CellCodeInput;
TV_DESCRIBE(CellCodeInput)

using CreateProductInput = catalogue::CreateProductInput;
TV_DESCRIBE(CreateProductInput)

using UpdateProductInput = catalogue::UpdateProductInput;
TV_DESCRIBE(UpdateProductInput)

// Body of "POST /api/produits/:id/stock".
struct AjusterStockBody {
    double qty = 0;
    std::optional<std::string> adjustment_type;
    std::optional<std::string> variant;
    std::optional<std::string> note;

    bool operator==(const AjusterStockBody&) const = default;
};
TV_DESCRIBE(AjusterStockBody)

// Body of "POST /api/stock/resync".
struct ResyncStockBody {
    std::optional<std::string> product_id;

    bool operator==(const ResyncStockBody&) const = default;
};
TV_DESCRIBE(ResyncStockBody)

using CreateInventorySessionInput = catalogue::CreateInventorySessionInput;
TV_DESCRIBE(CreateInventorySessionInput)

using SaveCountInput = catalogue::SaveCountInput;
TV_DESCRIBE(SaveCountInput)

// Body of "POST /api/photo/:kind/:id".
struct PhotoBody {
    std::string data_url;

    bool operator==(const PhotoBody&) const = default;
};
TV_DESCRIBE(PhotoBody)

// Body of "POST /api/attachments/:owner_type/:owner_id".
struct AjoutPieceBody {
    std::string data_url;

    bool operator==(const AjoutPieceBody&) const = default;
};
TV_DESCRIBE(AjoutPieceBody)

}  // namespace tarveno::records

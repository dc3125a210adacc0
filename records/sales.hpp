// records/sales.hpp
// Request records of the sale, return and quote routes.
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sales/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

using SaleItemInput = sales::SaleItemInput;
TV_DESCRIBE(SaleItemInput)

using SalePaymentInput = sales::SalePaymentInput;
TV_DESCRIBE(SalePaymentInput)

using CreateSaleInput = sales::CreateSaleInput;
TV_DESCRIBE(CreateSaleInput)

// Body of "POST /api/ventes/:id/annuler".
struct AnnulerBody {
    std::optional<std::string> reason;

    bool operator==(const AnnulerBody&) const = default;
};
TV_DESCRIBE(AnnulerBody)

using ReturnItemInput = sales::ReturnItemInput;
TV_DESCRIBE(ReturnItemInput)

using CreateReturnInput = sales::CreateReturnInput;
TV_DESCRIBE(CreateReturnInput)

using QuoteLineInput = sales::QuoteLineInput;
TV_DESCRIBE(QuoteLineInput)

using CreateQuoteInput = sales::CreateQuoteInput;
TV_DESCRIBE(CreateQuoteInput)

// Body of "POST /api/devis/:id/statut".
struct DevisStatutBody {
    std::string statut;

    bool operator==(const DevisStatutBody&) const = default;
};
TV_DESCRIBE(DevisStatutBody)

}  // namespace tarveno::records

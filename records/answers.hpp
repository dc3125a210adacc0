// records/answers.hpp
// Response records of the domain routes. Every key is written, in declared
// order; none is written as null; numbers go through json_number.
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cash/types.hpp"
#include "core/catalogue/types.hpp"
#include "core/partners/types.hpp"
#include "core/sales/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

using SaleOutput = sales::SaleOutput;
TV_DESCRIBE(SaleOutput)

using ReturnOutput = sales::ReturnOutput;
TV_DESCRIBE(ReturnOutput)

using QuoteLineOutput = sales::QuoteLineOutput;
TV_DESCRIBE(QuoteLineOutput)

using QuoteOutput = sales::QuoteOutput;
TV_DESCRIBE(QuoteOutput)

using QuoteSummary = sales::QuoteSummary;
TV_DESCRIBE(QuoteSummary)

using InventorySessionOutput = catalogue::InventorySessionOutput;
TV_DESCRIBE(InventorySessionOutput)

using InventoryCountOutput = catalogue::InventoryCountOutput;
TV_DESCRIBE(InventoryCountOutput)

using PhotoOutput = catalogue::PhotoOutput;
TV_DESCRIBE(PhotoOutput)

using CashModeTotal = ::tarveno::CashModeTotal;
TV_DESCRIBE(CashModeTotal)

using CashSessionOutput = ::tarveno::CashSessionOutput;
TV_DESCRIBE(CashSessionOutput)

using CashMovementOutput = ::tarveno::CashMovementOutput;
TV_DESCRIBE(CashMovementOutput)

using ProductOutput = catalogue::ProductOutput;
TV_DESCRIBE(ProductOutput)

using TreasuryAccountOutput = ::tarveno::TreasuryAccountOutput;
TV_DESCRIBE(TreasuryAccountOutput)

using TransferOutput = ::tarveno::TransferOutput;
TV_DESCRIBE(TransferOutput)

using ExpenseOutput = ::tarveno::ExpenseOutput;
TV_DESCRIBE(ExpenseOutput)

// A customer written.
using ClientOutput = ::tarveno::ClientWritten;
TV_DESCRIBE(ClientOutput)

// A supplier written.
using SupplierOutput = ::tarveno::SupplierWritten;
TV_DESCRIBE(SupplierOutput)

// A purchase order.
using PurchaseOutput = ::tarveno::PurchaseSummary;
TV_DESCRIBE(PurchaseOutput)

// A payment on a customer credit.
struct CreditPaymentOutput {
    std::string credit_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;

    bool operator==(const CreditPaymentOutput&) const = default;
};
TV_DESCRIBE(CreditPaymentOutput)

// A payment on a supplier debt.
struct DebtPaymentOutput {
    std::string debt_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;

    bool operator==(const DebtPaymentOutput&) const = default;
};
TV_DESCRIBE(DebtPaymentOutput)

}  // namespace tarveno::records

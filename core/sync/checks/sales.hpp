// core/sync/checks/sales.hpp
// Coherence checks of a sale and of a sale return, run before a new sale is
// written and before a sale or return pulled from another device is applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/refs.hpp"

namespace tarveno {

// The debug form of a refusal, used in logs and error texts:
// `Invalide("…")` or `EnAttente("…")`, the text with backslash escapes.
std::string rejection_debug(const CheckRejection& rejection);

struct SaleCheckLine {
    std::string product_id;
    double qty = 0;
    double unit_price = 0;
    double line_total = 0;
};

struct SaleCheckPayment {
    std::string mode_label;
    std::optional<std::string> treasury_account_id;
    double amount = 0;
};

struct SaleCheck {
    std::string commerce_id;
    std::vector<SaleCheckLine> lines;
    std::vector<SaleCheckPayment> payments;
    std::optional<std::string> seller_id;
    std::optional<std::string> client_id;
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    double received = 0;
    double remaining = 0;
};

// Reads only. A line total is accepted when it agrees with qty × unit_price
// or with the amount a sale of this system computes (the price rounded to the
// currency's unit, then times the quantity, rounded); `received` likewise
// against the plain sum of the payments or the sum of their rounded amounts.
CheckOutcome validate_sale(db::Connection& conn, const SaleCheck& sale);

struct SaleReturnCheckLine {
    std::string sale_item_id;
    double qty = 0;
    double refund = 0;
};

struct SaleReturnCheck {
    std::string commerce_id;
    std::string id;
    std::string sale_id;
    std::vector<SaleReturnCheckLine> lines;
    double refund_amount = 0;
};

// Reads only. A read that fails counts as a row not received yet.
CheckOutcome validate_sale_return(db::Connection& conn, const SaleReturnCheck& ret);

}  // namespace tarveno

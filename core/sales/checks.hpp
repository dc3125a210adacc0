// core/sales/checks.hpp
// Coherence checks of a sale and of a sale return, run before a new sale is
// written and before a sale or return pulled from another device is applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/db.hpp"

namespace tarveno::sales {

// Why a check refuses: Invalide (incoherent data, or rows of another
// commerce) or EnAttente (a row it points to has not arrived yet).
struct CheckRejection {
    enum class Kind { Invalide, EnAttente };
    Kind kind = Kind::Invalide;
    std::string text;

    static CheckRejection invalid(std::string t) { return {Kind::Invalide, std::move(t)}; }
    static CheckRejection pending(std::string t) { return {Kind::EnAttente, std::move(t)}; }
    // `Invalide("…")` / `EnAttente("…")`, the text with backslash escapes.
    std::string debug() const;
    bool operator==(const CheckRejection&) const = default;
};

// Ok (none) or the refusal.
using CheckOutcome = std::optional<CheckRejection>;

struct SaleSnapshotLine {
    std::string product_id;
    double qty = 0;
    double unit_price = 0;
    double line_total = 0;
};

struct SaleSnapshotPayment {
    std::string mode_label;
    std::optional<std::string> treasury_account_id;
    double amount = 0;
};

struct SaleSnapshot {
    std::string commerce_id;
    std::vector<SaleSnapshotLine> lines;
    std::vector<SaleSnapshotPayment> payments;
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
CheckOutcome validate_sale(db::Connection& conn, const SaleSnapshot& sale);

struct SaleReturnSnapshotLine {
    std::string sale_item_id;
    double qty = 0;
    double refund = 0;
};

struct SaleReturnSnapshot {
    std::string commerce_id;
    std::string id;
    std::string sale_id;
    std::vector<SaleReturnSnapshotLine> lines;
    double refund_amount = 0;
};

// Reads only. A read that fails counts as a row not received yet.
CheckOutcome validate_sale_return(db::Connection& conn, const SaleReturnSnapshot& ret);

}  // namespace tarveno::sales

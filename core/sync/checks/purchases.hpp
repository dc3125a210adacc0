// core/sync/checks/purchases.hpp
// The coherence check of a purchase as a change record carries it, run by
// the applier of pulled purchases before it writes anything, and the line
// totals in minor units that the check and the creation of a purchase
// (core/partners/purchases) both compute, so that a purchase made here always
// passes the check elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/refs.hpp"

namespace tarveno {

// A quantity and a cost, as the line totals read them.
struct LineFigures {
    double qty = 0;
    double unit_cost = 0;
};

// Each line in minor units: the cost rounded to the smallest unit first
// (halves away from zero), then multiplied by the quantity and rounded again;
// a value that is not finite counts as 0 and results saturate at the 64-bit
// bounds. 3 × 0.125 with 2 decimals gives 39.
std::vector<int64_t> purchase_line_minor_totals(std::span<const LineFigures> lines, int decimals);
// The sum of minor-unit line values, saturating at the 64-bit bounds.
int64_t sum_minor_totals(std::span<const int64_t> values);

// A purchase as a change record carries it.
struct PurchaseCheck {
    std::string commerce_id;
    double amount = 0;
    double paid = 0;
    double remaining = 0;
    std::optional<std::string> supplier_id;
    std::optional<std::string> treasury_account_id;
    std::vector<LineFigures> lines;  // empty: the record carries no lines
};

// Amounts finite, not negative and consistent; lines valid and their
// minor-unit totals (as creation computes them) equal to the amount within
// half a unit; supplier and account present (else EnAttente) and of the
// commerce. Writes nothing.
[[nodiscard]] CheckOutcome validate_purchase(db::Connection& conn, const PurchaseCheck& purchase);

}  // namespace tarveno

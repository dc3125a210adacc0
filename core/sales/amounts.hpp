// core/sales/amounts.hpp
// The pure arithmetic of sales, returns and quotes: amounts in whole minor
// units of the currency (saturating signed 64-bit integers, summed by
// core/commerce/money), a sale's totals
// and state word, the amounts its payments record, and a return's refund.
// No database access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commerce/money.hpp"

namespace tarveno::sales {

// Beyond 2^53 minor units a double no longer holds every unit.
inline constexpr int64_t kMaxMinor = int64_t{1} << 53;

// The saturating sums of minor units and a line's amount in minor units
// (round_saturated, add_minor, sub_minor, line_minor) are the commerce's
// (core/commerce/money), which the coherence checks of a sale also read.

// What the sale's amounts are computed from.
struct LineQuantity {
    double qty = 0;
    double unit_price = 0;
};
struct PaymentAmount {
    // A payment on the customer's credit ("Crédit client").
    bool on_credit = false;
    double amount = 0;
};

// The amounts of a sale in minor units.
struct SaleAmounts {
    int64_t subtotal = 0;
    int64_t discount = 0;
    int64_t total = 0;
    int64_t paid = 0;
    int64_t credit = 0;
    int64_t received = 0;
    int64_t remaining = 0;
};

// Lines with a quantity or price that is not finite count 0; a negative or
// NaN discount counts 0, an infinite one too, and the discount never exceeds
// the subtotal; payments that are not finite are left out.
SaleAmounts compute_sale_amounts(std::span<const LineQuantity> lines, double discount,
                                 std::span<const PaymentAmount> payments, const MoneyScale& money);

// The stored state of a new sale: "Crédit" or "Partiel" with a credit part,
// else "Paiement partiel" or "Payée".
std::string sale_state_word(const SaleAmounts& amounts);

// Whether the payments cover the total: the part not paid must be covered by
// the credit part, which must not exceed it (each within half a minor unit).
enum class Coverage { covered, uncovered, credit_too_large };
Coverage sale_coverage(const SaleAmounts& amounts, const MoneyScale& money);

// The amount that each payment records, in order: a credit payment its own
// amount; any other what remains of the total at its turn, capped by its
// amount; rounded to the currency. None for a payment that records nothing.
std::vector<std::optional<double>> recorded_payments(std::span<const PaymentAmount> payments, double total,
                                                     const MoneyScale& money);

// A return's refund: the returned lines' amounts at the sale's ratio of total
// to subtotal, rounded to minor units, and each line's share of it (largest
// remainder, in proportion to the line amounts).
struct ReturnRefund {
    double amount = 0;
    std::vector<double> shares;
};
ReturnRefund compute_return_refund(std::span<const double> line_amounts, double ratio, const MoneyScale& money);

// The refund cut from the sale's open credit first, the rest paid out, both
// rounded to the currency.
struct RefundSplit {
    double cut = 0;
    double rest = 0;
};
RefundSplit split_refund_over_credit(double refund, double credit_remaining, const MoneyScale& money);

}  // namespace tarveno::sales

/*
 * Computes a sale's totals, its state word, what its payments record and how a return is refunded,
 * without touching any stored data. compute_sale_amounts comes first: its SaleAmounts feeds both
 * sale_state_word and sale_coverage. The other functions take plain amounts and use MoneyScale to
 * round to the currency.
 */
#include "core/sales/amounts.hpp"

#include <algorithm>
#include <cmath>

namespace tarveno::sales {

SaleAmounts compute_sale_amounts(std::span<const LineQuantity> lines, double discount,
                                 std::span<const PaymentAmount> payments, const MoneyScale& money) {
    SaleAmounts a;
    for (const auto& line : lines) {
        int64_t minor = line_minor(line.qty, line.unit_price, money);
        if (!std::isfinite(line.qty) || !std::isfinite(line.unit_price)) minor = 0;
        a.subtotal = add_minor(a.subtotal, minor);
    }
    // NaN needs its own test because std::max(NaN, 0.0) returns NaN.
    const double wanted = std::isnan(discount) ? 0 : std::max(discount, 0.0);
    a.discount = std::isinf(wanted) ? 0 : money.to_minor(wanted);
    a.discount = std::min(a.discount, a.subtotal);
    a.total = sub_minor(a.subtotal, a.discount);
    for (const auto& pay : payments) {
        if (!std::isfinite(pay.amount)) continue;
        int64_t& part = pay.on_credit ? a.credit : a.paid;
        part = add_minor(part, money.to_minor(pay.amount));
    }
    // Money above the total is not counted as received: total 900 and paid 1000 give received 900,
    // remaining 0. Credit does not lower the remainder: total 900, paid 500 and credit 400 leave
    // 400.
    a.received = std::min(a.total, a.paid);
    a.remaining = std::max<int64_t>(sub_minor(a.total, a.received), 0);
    return a;
}

std::string sale_state_word(const SaleAmounts& a) {
    if (a.credit > 0) return a.received > 0 ? "Partiel" : "Crédit";
    // A sale with total 0 and no credit is "Payée", since 0 is not above 0.
    return a.total > a.received ? "Paiement partiel" : "Payée";
}

Coverage sale_coverage(const SaleAmounts& a, const MoneyScale& money) {
    const double credit = money.from_minor(a.credit);
    const double total = money.from_minor(a.total);
    // Uses paid rather than received; the floor at 0 absorbs any overpayment, and a credit part on
    // top of a full payment is then too large.
    const double uncovered = std::max(total - money.from_minor(a.paid), 0.0);
    if (uncovered > money.tolerance + credit) return Coverage::uncovered;
    if (credit > uncovered + money.tolerance) return Coverage::credit_too_large;
    return Coverage::covered;
}

// For a total of 10, payments of 6, 7 and 2 record 6, 4 and none. The empty entry keeps each
// result at its payment's index. Credit payments do not add to served.
std::vector<std::optional<double>> recorded_payments(std::span<const PaymentAmount> payments, double total,
                                                     const MoneyScale& money) {
    std::vector<std::optional<double>> out;
    out.reserve(payments.size());
    double served = 0;
    for (const auto& pay : payments) {
        if (pay.on_credit) {
            out.push_back(money.round(pay.amount));
            continue;
        }
        const double recorded = money.round(std::min(pay.amount, std::max(total - served, 0.0)));
        served += recorded;
        if (recorded > 0) {
            out.push_back(recorded);
        } else {
            out.push_back(std::nullopt);
        }
    }
    return out;
}

ReturnRefund compute_return_refund(std::span<const double> line_amounts, double ratio, const MoneyScale& money) {
    double sum = 0;
    for (double amount : line_amounts) sum += amount;
    const double wanted = ratio * sum;
    // Rounds once, on the sum, and then splits that whole number, instead of rounding line by
    // line. Lines of 10 and 20 at ratio 0.9 refund 27. A result that is not finite refunds 0.
    const int64_t minor = std::isfinite(wanted) ? round_saturated(wanted * money.unit) : 0;
    ReturnRefund out;
    out.amount = money.from_minor(minor);
    for (int64_t share : split_amount(minor, line_amounts)) out.shares.push_back(money.from_minor(share));
    return out;
}

RefundSplit split_refund_over_credit(double refund, double credit_remaining, const MoneyScale& money) {
    RefundSplit out;
    out.cut = money.round(std::min(refund, std::max(credit_remaining, 0.0)));
    // Taken from the already rounded cut: a refund of 30 against a credit of 20 gives cut 20 and
    // rest 10; against 50, cut 30 and rest 0.
    out.rest = money.round(std::max(refund - out.cut, 0.0));
    return out;
}

}  // namespace tarveno::sales

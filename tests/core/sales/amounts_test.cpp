/*
 * Checks the money arithmetic of a sale: its totals, what each payment records, and how a refund
 * is shared among lines and split with an open credit. The table tests build a MoneyScale from a
 * number of decimals, call one function per case and compare exactly, with no tolerance. Sale
 * totals come out as int64_t minor units, while recorded payments and refunds are doubles in the
 * currency's main unit. NaN and infinity are among the inputs, because one such number must not
 * spread into a total.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/sales/amounts.hpp"

namespace tarveno::sales {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SaleAmounts, TotalsStateAndCoverage) {
    struct Case {
        const char* name;
        int decimals;
        std::vector<LineQuantity> lines;
        double discount;
        std::vector<PaymentAmount> payments;
        SaleAmounts want;
        const char* state;
        Coverage coverage;
    };
    // Expected amounts are in minor units. In the first row 1.005 becomes 1.01, so two cost 202;
    // rounding after the multiplication would give 201. In the row without decimals 333.5 becomes
    // 334, three cost 1002, and the discount of 0.5 counts as 1, which leaves 1001.
    const Case cases[] = {
        {"the price is rounded to minor units before the quantity", 2, {{2, 1.005}}, 0, {{false, 2.02}},
         {202, 0, 202, 202, 0, 202, 0}, "Payée", Coverage::covered},
        {"a discount above the subtotal is capped", 2, {{1, 5}}, 10, {},
         {500, 500, 0, 0, 0, 0, 0}, "Payée", Coverage::covered},
        {"a negative discount counts nothing", 2, {{1, 5}}, -3, {{false, 5}},
         {500, 0, 500, 500, 0, 500, 0}, "Payée", Coverage::covered},
        {"a NaN or infinite discount counts nothing", 2, {{1, 5}}, kNaN, {{false, 5}},
         {500, 0, 500, 500, 0, 500, 0}, "Payée", Coverage::covered},
        {"cash and credit together", 2, {{1, 10}}, 0, {{false, 4}, {true, 6}},
         {1000, 0, 1000, 400, 600, 400, 600}, "Partiel", Coverage::covered},
        {"all on credit", 2, {{1, 10}}, 0, {{true, 10}},
         {1000, 0, 1000, 0, 1000, 0, 1000}, "Crédit", Coverage::covered},
        {"underpaid without credit", 2, {{1, 10}}, 0, {{false, 4}},
         {1000, 0, 1000, 400, 0, 400, 600}, "Paiement partiel", Coverage::uncovered},
        {"a credit part beyond what is due", 2, {{1, 10}}, 0, {{false, 10}, {true, 1}},
         {1000, 0, 1000, 1000, 100, 1000, 0}, "Partiel", Coverage::credit_too_large},
        {"overpaid: received stops at the total", 2, {{1, 10}}, 0, {{false, 12}},
         {1000, 0, 1000, 1200, 0, 1000, 0}, "Payée", Coverage::covered},
        {"a line with an infinite quantity counts nothing", 2, {{kInf, 3}, {1, 2}}, 0, {{false, 2}},
         {200, 0, 200, 200, 0, 200, 0}, "Payée", Coverage::covered},
        {"a payment that is not finite is left out", 2, {{1, 2}}, 0, {{false, kNaN}, {false, 2}},
         {200, 0, 200, 200, 0, 200, 0}, "Payée", Coverage::covered},
        {"a currency without decimals rounds halves away from zero", 0, {{3, 333.5}}, 0.5, {{false, 1001}},
         {1002, 1, 1001, 1001, 0, 1001, 0}, "Payée", Coverage::covered},
        {"within half a minor unit counts as covered", 3, {{1, 1.001}}, 0, {{false, 1.0005}},
         {1001, 0, 1001, 1001, 0, 1001, 0}, "Payée", Coverage::covered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MoneyScale money = MoneyScale::of(c.decimals);
        const SaleAmounts a = compute_sale_amounts(c.lines, c.discount, c.payments, money);
        EXPECT_EQ(a.subtotal, c.want.subtotal);
        EXPECT_EQ(a.discount, c.want.discount);
        EXPECT_EQ(a.total, c.want.total);
        EXPECT_EQ(a.paid, c.want.paid);
        EXPECT_EQ(a.credit, c.want.credit);
        EXPECT_EQ(a.received, c.want.received);
        EXPECT_EQ(a.remaining, c.want.remaining);
        // The state word and the coverage are separate verdicts on the same amounts: with 10 paid
        // and 1 more on credit the word is still "Partiel", while the coverage says
        // credit_too_large.
        EXPECT_EQ(sale_state_word(a), c.state);
        EXPECT_EQ(sale_coverage(a, money), c.coverage);
    }
}

// At the ends of int64_t the helpers stop at the limit instead of wrapping, since signed overflow
// is undefined in C++.
TEST(SaleAmounts, MinorUnitsSaturate) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(add_minor(max, 1), max);
    EXPECT_EQ(add_minor(min, -1), min);
    EXPECT_EQ(sub_minor(min, 1), min);
    EXPECT_EQ(sub_minor(max, -1), max);
    EXPECT_EQ(round_saturated(1e300), max);
    EXPECT_EQ(round_saturated(-1e300), min);
    EXPECT_EQ(round_saturated(kNaN), 0);
    EXPECT_EQ(round_saturated(-2.5), -3);
    // Both factors are finite, so the line is not dropped like the one with an infinite quantity;
    // it stops at the largest value instead.
    EXPECT_EQ(line_minor(1e200, 1e200, MoneyScale::of(2)), max);
}

TEST(SaleAmounts, RecordedPayments) {
    struct Case {
        const char* name;
        int decimals;
        double total;
        std::vector<PaymentAmount> payments;
        // One entry per payment, in the order given; nullopt marks a payment that records nothing.
        std::vector<std::optional<double>> want;
    };
    // Payments use up the total in turn: of 10, the first 6 leaves 4, so the second 6 records 4. A
    // credit payment stands outside that count and keeps its 3.34 although the 10 are already
    // served.
    const Case cases[] = {
        {"each payment takes what remains of the total", 2, 10, {{false, 6}, {false, 6}}, {6.0, 4.0}},
        {"a payment after the total is served records nothing", 2, 10, {{false, 10}, {false, 1}},
         {10.0, std::nullopt}},
        {"a credit payment records its own amount", 2, 10, {{false, 10}, {true, 3.335}}, {10.0, 3.34}},
        {"amounts are rounded to the currency", 0, 10, {{false, 2.5}, {false, 9}}, {3.0, 7.0}},
        {"an infinite payment takes the rest", 2, 10, {{false, 4}, {false, kInf}}, {4.0, 6.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recorded_payments(c.payments, c.total, MoneyScale::of(c.decimals)), c.want);
    }
}

TEST(SaleAmounts, ReturnRefundAndItsShares) {
    struct Case {
        const char* name;
        int decimals;
        std::vector<double> line_amounts;
        double ratio;
        double amount;
        std::vector<double> shares;
    };
    // Three equal lines refund 1.00 in total, and 0.33 each makes 0.99, so the leftover cent goes
    // to the first line. Without decimals, 10 times 0.95 is 9.5 and rounds up to 10.
    const Case cases[] = {
        {"the sale's discount ratio applies", 2, {10, 20}, 0.9, 27, {9, 18}},
        {"shares sum to the refund (largest remainder)", 2, {1, 1, 1}, 1.0 / 3.0, 1, {0.34, 0.33, 0.33}},
        {"a ratio that is not finite refunds nothing", 2, {10}, kInf, 0, {0}},
        {"a currency without decimals", 0, {5, 5}, 0.95, 10, {5, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReturnRefund r = compute_return_refund(c.line_amounts, c.ratio, MoneyScale::of(c.decimals));
        EXPECT_EQ(r.amount, c.amount);
        EXPECT_EQ(r.shares, c.shares);
    }
}

TEST(SaleAmounts, RefundCutFromTheCreditFirst) {
    struct Case {
        const char* name;
        int decimals;
        double refund;
        double credit_remaining;
        RefundSplit want;
    };
    // The cut is the smaller of the refund and the open credit, and the rest is left to pay out:
    // 10.4 and 3.6 round to 10 and 4 first, which leaves 6.
    const Case cases[] = {
        {"the credit takes part of the refund", 2, 10, 4, {4, 6}},
        {"the credit takes the whole refund", 2, 10, 15, {10, 0}},
        {"no open credit", 2, 10, 0, {0, 10}},
        {"a negative remainder counts nothing", 2, 10, -2, {0, 10}},
        {"both parts rounded to the currency", 0, 10.4, 3.6, {4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RefundSplit s = split_refund_over_credit(c.refund, c.credit_remaining, MoneyScale::of(c.decimals));
        EXPECT_EQ(s.cut, c.want.cut);
        EXPECT_EQ(s.rest, c.want.rest);
    }
}

}  // namespace
}  // namespace tarveno::sales

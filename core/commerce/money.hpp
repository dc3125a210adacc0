// core/commerce/money.hpp
// Money amounts: rounding to a currency's decimals or to the storage grid,
// the tolerance of equal amounts, and exact proportional splits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarveno {

// Decimals of the storage grid: every money column refuses a value with more.
inline constexpr int kMoneyGridDecimals = 3;

// From this magnitude on (2^53 / 1000) amounts keep whole units: a double
// there cannot hold three decimals exactly.
inline constexpr double kWholeUnitsFrom = 9007199254740.992;

// Rounds to `decimals` (0 to 3) with halves away from zero, the half read on
// the shortest decimal text of the amount (1.0005 to three decimals gives
// 1.001). Amounts from kWholeUnitsFrom on are rounded to whole units. The
// result is the double nearest to its decimal value, so the database's
// three-decimal check always accepts it. Non-finite values come back
// unchanged.
double round_amount(double amount, int decimals);
// The three-decimal storage grid: for a value that is stored as received.
inline double round_to_grid(double amount) {
    return round_amount(amount, kMoneyGridDecimals);
}

// round_amount to `decimals`, counted in the currency's smallest unit
// (1.005 at two decimals gives 101): where amounts are summed in whole minor
// units. NaN and infinities give 0; beyond the 64-bit range, the nearest limit.
int64_t to_minor_units(double amount, int decimals);

// 0.5 × 10^-decimals: two amounts closer than this count as equal.
double tolerance_for_decimals(int decimals);
// True when |a - b| is below the tolerance of the given decimals.
bool amounts_equal(double a, double b, int decimals);

// The money scale of a currency: its decimals and what follows from them.
// Every amount rule that depends on the currency's smallest unit reads it
// here, so half a minor unit is computed one way.
struct MoneyScale {
    int decimals = 0;
    // 10^decimals: minor units in one unit of the currency.
    double unit = 1.0;
    // Half of the smallest unit: two amounts closer than this are equal.
    double tolerance = 0.5;

    // The scale of a currency with `decimals` decimals (below 0 counts as 0).
    static MoneyScale of(int decimals);
    // Rounded to the currency's decimals: round_amount.
    double round(double amount) const;
    // In minor units: to_minor_units.
    int64_t to_minor(double amount) const;
    // Minor units back to currency units.
    double from_minor(int64_t minor) const { return static_cast<double>(minor) / unit; }
};

// Sums in whole minor units, saturated at the 64-bit limits.
// Rounds a finite value half away from zero to a saturated integer (NaN gives 0).
int64_t round_saturated(double v);
// Saturating sum and difference.
int64_t add_minor(int64_t a, int64_t b);
int64_t sub_minor(int64_t a, int64_t b);

// A line's amount as a sale stores it: the unit price in minor units, times
// the quantity, rounded to minor units.
int64_t line_minor(double qty, double unit_price, const MoneyScale& money);

// Fixed-point text with exactly `decimals` digits after the point and no
// grouping (12.50, 125), for amounts in messages; a value that rounds to zero
// is written unsigned.
std::string fixed_amount(double value, int decimals);

// Splits a total in the currency's smallest unit in proportion to the
// weights (largest-remainder method). One share per weight, in order, summing
// exactly to the total. Weights that are not finite and above 0 count as 0;
// when no weight counts, the first share takes the whole total.
std::vector<int64_t> split_amount(int64_t total, std::span<const double> weights);

}  // namespace tarveno

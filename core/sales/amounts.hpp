// core/sales/amounts.hpp
// Money of sales, returns and quotes in whole minor units of the currency
// (10^decimals per unit), held as saturating signed 64-bit integers.
#pragma once

#include <cstdint>
#include <string>

namespace tarveno::sales {

// 10^decimals as a double.
double minor_scale(int decimals);
// x rounded to the currency whose smallest unit is 1/scale, in that unit:
// to_minor_units of core/commerce/money (halves away from zero, read on the
// amount as written; saturating; 0 for NaN and infinities).
int64_t to_minor(double x, double scale);
// Rounds a finite value half away from zero to a saturated integer (NaN gives 0).
int64_t round_saturated(double v);
// Saturating sum and difference.
int64_t add_minor(int64_t a, int64_t b);
int64_t sub_minor(int64_t a, int64_t b);
// Minor units back to currency units.
inline double from_minor(int64_t m, double scale) {
    return static_cast<double>(m) / scale;
}
// Rounded to the currency's decimals: round_amount of core/commerce/money.
double round_to_decimals(double x, int decimals);
// Fixed notation with exactly `decimals` decimals (messages: "12.50", "125").
std::string fixed_amount(double x, int decimals);

}  // namespace tarveno::sales

#include "core/sales/amounts.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/commerce/money.hpp"

namespace tarveno::sales {

double minor_scale(int decimals) {
    double scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    return scale;
}

int64_t round_saturated(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    // 2^63 is exactly representable; anything at or above it saturates.
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

int64_t to_minor(double x, double scale) {
    int decimals = 0;
    while (decimals < kMoneyGridDecimals && minor_scale(decimals) < scale) ++decimals;
    return to_minor_units(x, decimals);
}

int64_t add_minor(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

int64_t sub_minor(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

double round_to_decimals(double x, int decimals) {
    return round_amount(x, decimals);
}

std::string fixed_amount(double x, int decimals) {
    return fmt::format("{:.{}f}", x, decimals);
}

}  // namespace tarveno::sales

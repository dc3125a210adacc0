#include "core/commerce/money.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarveno {

namespace {

double ten_to(int decimals) {
    double p = 1.0;
    for (int i = 0; i < decimals; ++i) p *= 10.0;
    return p;
}

// Truncates toward zero into 64 bits: NaN gives 0, values beyond the range
// give the nearest limit.
int64_t truncate_saturating(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (x >= kLimit) return std::numeric_limits<int64_t>::max();
    if (x < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(x));
}

}  // namespace

double round_amount(double amount, int decimals) {
    if (!std::isfinite(amount)) return amount;
    if (decimals < 0) decimals = 0;
    double p = ten_to(decimals);
    double scaled = amount * p;
    if (!std::isfinite(scaled)) return amount;
    // std::round rounds halves away from zero.
    return std::round(scaled) / p;
}

double tolerance_for_decimals(int decimals) {
    if (decimals < 0) decimals = 0;
    return 0.5 / ten_to(decimals);
}

bool amounts_equal(double a, double b, int decimals) {
    return std::fabs(a - b) < tolerance_for_decimals(decimals);
}

std::vector<int64_t> split_amount(int64_t total, std::span<const double> weights) {
    const size_t n = weights.size();
    std::vector<int64_t> shares(n, 0);
    if (n == 0) return shares;

    auto counted = [](double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; };
    double sum = 0.0;
    for (double w : weights) sum += counted(w);
    if (!(sum > 0.0)) {
        shares[0] = total;
        return shares;
    }

    std::vector<double> remainders(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double w = counted(weights[i]);
        double x = w * static_cast<double>(total) / sum;
        // Weights so large that the product overflows are divided first.
        if (!std::isfinite(x)) x = (w / sum) * static_cast<double>(total);
        shares[i] = truncate_saturating(x);
        double r = x - static_cast<double>(shares[i]);
        remainders[i] = std::isnan(r) ? 0.0 : r;
    }

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Largest remainder first; equal remainders keep position order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });

    // Hand out the difference one unit at a time along that order, starting
    // again from the first after the last. Whole rounds are added at once, which
    // gives the same shares as the unit-by-unit walk.
    __int128 sum_shares = 0;
    for (int64_t s : shares) sum_shares += s;
    __int128 diff = static_cast<__int128>(total) - sum_shares;
    const __int128 step = diff >= 0 ? 1 : -1;
    __int128 units = diff >= 0 ? diff : -diff;
    const __int128 rounds = units / static_cast<__int128>(n);
    const size_t rest = static_cast<size_t>(units % static_cast<__int128>(n));
    for (size_t i = 0; i < n; ++i) {
        __int128 v = static_cast<__int128>(shares[order[i]]) + step * rounds + (i < rest ? step : 0);
        shares[order[i]] = static_cast<int64_t>(v);
    }
    return shares;
}

}  // namespace tarveno

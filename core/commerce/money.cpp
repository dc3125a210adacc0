#include "core/commerce/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>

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
    decimals = std::clamp(decimals, 0, kMoneyGridDecimals);
    // Every double from 2^52 up is a whole number already.
    if (std::fabs(amount) >= 4503599627370496.0) return amount;
    // Past 2^53 / 1000 a double cannot hold three decimals exactly, and the
    // database's own ROUND no longer gives back such a value unchanged:
    // amounts that large keep whole units only.
    if (std::fabs(amount) >= kWholeUnitsFrom) decimals = 0;

    // Round the shortest decimal text that reads back as the amount, so that
    // a typed 1.0005 is the half it looks like, whatever its binary neighbour.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(amount), std::chars_format::scientific);
    if (ec != std::errc()) return amount;
    const std::string_view text(buf, static_cast<size_t>(end - buf));
    const size_t e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    // The amount is 0.<digits> × 10^(exponent + 1); keep the digits that lie
    // before the wanted decimal, and look at the first one dropped.
    const int kept = exponent + 1 + decimals;
    int64_t units = 0;
    for (int i = 0; i < kept; ++i)
        units = units * 10 + (i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] - '0' : 0);
    if (kept >= 0 && kept < static_cast<int>(digits.size()) && digits[static_cast<size_t>(kept)] >= '5') ++units;
    if (units == 0) return 0.0;
    const double value = static_cast<double>(units) / ten_to(decimals);
    return amount < 0 ? -value : value;
}

int64_t to_minor_units(double amount, int decimals) {
    if (!std::isfinite(amount)) return 0;
    decimals = std::clamp(decimals, 0, kMoneyGridDecimals);
    return truncate_saturating(std::round(round_amount(amount, decimals) * ten_to(decimals)));
}

double tolerance_for_decimals(int decimals) {
    if (decimals < 0) decimals = 0;
    return 0.5 / ten_to(decimals);
}

bool amounts_equal(double a, double b, int decimals) {
    return std::fabs(a - b) < tolerance_for_decimals(decimals);
}

MoneyScale MoneyScale::of(int decimals) {
    MoneyScale s;
    s.decimals = decimals < 0 ? 0 : decimals;
    s.unit = ten_to(s.decimals);
    s.tolerance = tolerance_for_decimals(s.decimals);
    return s;
}

double MoneyScale::round(double amount) const {
    return round_amount(amount, decimals);
}

int64_t MoneyScale::to_minor(double amount) const {
    return to_minor_units(amount, decimals);
}

int64_t round_saturated(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    // 2^63 is exactly representable; anything at or above it saturates.
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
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

int64_t line_minor(double qty, double unit_price, const MoneyScale& money) {
    return round_saturated(qty * static_cast<double>(money.to_minor(unit_price)));
}

std::string fixed_amount(double value, int decimals) {
    if (decimals < 0) decimals = 0;
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string out(buf);
    // "-0.00" reads as a debt where there is none.
    if (!out.empty() && out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos)
        out.erase(0, 1);
    return out;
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

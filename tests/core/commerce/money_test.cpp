/*
 * Pins the money arithmetic: currency and country tables, rounding to a currency's decimals,
 * conversion to minor units, comparison within a tolerance, text output and the splitting of a
 * total by weights. Most tests are tables of cases run in a loop and need no database. Two reach
 * SQLite, one to compare rounded values with its own ROUND and one to follow a commerce's stored
 * currency down to its decimals and tolerance. Rounding is the shared base: minor units and the
 * per-currency scale must agree with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <numeric>
#include <set>

#include "tests/core/commerce_fixture.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno {
namespace {

TEST(Currency, TablesHaveTheirSizeOrderAndEveryCurrencyIsUsed) {
    auto cur = currency_table();
    auto cty = country_table();
    ASSERT_EQ(cur.size(), 152u);
    ASSERT_EQ(cty.size(), 238u);
    // The strict comparison proves the order and also that no code appears twice.
    for (size_t i = 1; i < cur.size(); ++i) EXPECT_LT(cur[i - 1].code, cur[i].code);
    for (size_t i = 1; i < cty.size(); ++i) EXPECT_LT(cty[i - 1].code, cty[i].code);
    // The set keeps distinct codes, and the loop shows that they are known. Equal sizes then mean
    // that no currency lacks a country.
    std::set<std::string_view> used;
    for (const auto& c : cty) {
        EXPECT_TRUE(is_known_currency(c.currency)) << c.code;
        used.insert(c.currency);
    }
    EXPECT_EQ(used.size(), cur.size());
    int zero = 0, three = 0;
    for (const auto& c : cur) {
        zero += c.decimals == 0;
        three += c.decimals == 3;
    }
    EXPECT_EQ(zero, 32);
    EXPECT_EQ(three, 6);
}

TEST(Currency, DecimalsAndKnownCodes) {
    struct Case {
        const char* code;
        bool known;
        int decimals;
    };
    // Codes are trimmed, no-break space included, and matched in either letter case, but a blank
    // inside as in "US D" is not removed. An unknown code has 0 decimals, the same as JPY, so only
    // the known flag tells them apart.
    const Case cases[] = {
        {" gnf ", true, 0}, {"eur", true, 2}, {"KWD", true, 3},   {"TND", true, 3},
        {"JPY", true, 0},   {"XOF", true, 0}, {"USD", true, 2},   {"\u00a0usd\t", true, 2},
        {"XYZ", false, 0},  {"", false, 0},   {"US D", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_currency(c.code), c.known) << c.code;
        EXPECT_EQ(currency_decimals(c.code), c.decimals) << c.code;
    }
}

TEST(Currency, CountryCurrencies) {
    struct Case {
        const char* country;
        std::optional<std::string> currency;
    };
    // Country codes get the same trimming and case folding. An unknown or empty country gives no
    // currency at all rather than a default one.
    const Case cases[] = {
        {"fr", "EUR"}, {"GN", "GNF"}, {"XK", "EUR"}, {"ZZ", std::nullopt}, {" sn ", "XOF"},    {"AE", "AED"},
        {"CU", "CUP"}, {"ZW", "ZWG"}, {"CW", "XCG"}, {"PS", "ILS"},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(country_currency(c.country), c.currency) << c.country;
}

TEST(Money, RoundingHalvesAwayFromZero) {
    struct Case {
        double amount;
        int decimals;
        double expected;
    };
    // EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal, so the -0.0004 row proves the size of the
    // result but not its sign. The sign is checked in the next test.
    const Case cases[] = {
        {2.5, 0, 3.0},        {-2.5, 0, -3.0},    {12.345, 2, 12.35},  {1.0005, 3, 1.001},
        {12.3456, 3, 12.346}, {-0.0004, 3, -0.0}, {1500.0, 0, 1500.0}, {0.125, 2, 0.13},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_amount(c.amount, c.decimals), c.expected) << c.amount;
    // NaN differs from itself, so it needs its own check instead of a row in the table.
    EXPECT_TRUE(std::isnan(round_amount(std::nan(""), 2)));
}

TEST(Money, HalvesAreReadOnTheAmountAsWritten) {
    struct Case {
        const char* name;
        double amount;
        int decimals;
        double expected;
    };
    // The double nearest to 1.005 lies slightly below it, so rounding the binary value would give
    // 1.00. The decimal text is what counts, hence 1.01. For amounts around 1e13 the decimals are
    // dropped even when 2 or 3 are asked for: 12345678901234.567 becomes 12345678901235.
    const Case cases[] = {
        {"grid half below its binary neighbour", 1.0005, 3, 1.001},
        {"grid half, negative", -1.0005, 3, -1.001},
        {"grid half exact in binary", 0.0625, 3, 0.063},
        {"cent half below its binary neighbour", 1.005, 2, 1.01},
        {"cent half, large", 123456.785, 2, 123456.79},
        {"six decimals to the grid", 0.123456, 3, 0.123},
        {"four decimals to whole units", 0.4999, 0, 0.0},
        {"whole half", 2.5, 0, 3.0},
        {"tiny", 1e-9, 3, 0.0},
        {"already on the grid", 5495500.1, 3, 5495500.1},
        {"1e15 stays", 1e15, 3, 1e15},
        {"large amounts keep whole units", 12345678901234.567, 3, 12345678901235.0},
        {"large negative half", -10000000000000.5, 2, -10000000000001.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact on purpose: a result one binary step away from the grid value
        // would pass EXPECT_DOUBLE_EQ.
        EXPECT_EQ(round_amount(c.amount, c.decimals), c.expected);
    }
    // A negative amount that rounds to nothing is a plain zero ("0.0", never "-0.0").
    EXPECT_FALSE(std::signbit(round_amount(-0.0001, 3)));
    EXPECT_TRUE(std::isinf(round_amount(std::numeric_limits<double>::infinity(), 3)));
}

TEST(Money, MinorUnitsFollowTheSameRounding) {
    struct Case {
        const char* name;
        double amount;
        int decimals;
        int64_t expected;
    };
    // Rounding comes before scaling to the integer: 12.0005 becomes 12.001 and then 12001. Values
    // with no integer form give 0 when they are NaN or infinite, while a finite amount that is too
    // large stops at the int64 maximum instead of overflowing.
    const Case cases[] = {
        {"cent half below its binary neighbour", 1.005, 2, 101},
        {"negative whole half", -2.5, 0, -3},
        {"grid half", 12.0005, 3, 12001},
        {"not a number", std::nan(""), 2, 0},
        {"infinite", std::numeric_limits<double>::infinity(), 2, 0},
        {"beyond the range", 1e300, 0, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_minor_units(c.amount, c.decimals), c.expected);
    }
}

// The schema refuses a money value that SQLite's ROUND(x, 3) would change:
// whatever the grid gives must pass that check, at every magnitude.
TEST(Money, GridValuesPassTheDatabaseCheck) {
    testing::TestDb db;
    // A fixed non-zero seed makes this xorshift sequence the same on each run, so a failing value
    // can be found again. The state must not be zero, because the shifts and XORs would then give
    // zero forever.
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int refused = 0;
    // The 21 powers of ten, 400 draws each, 4 decimal counts and 2 signs make 67200 values, from
    // below 0.0001 up to nearly 1e16.
    for (int e = -4; e <= 16; ++e) {
        for (int i = 0; i < 400; ++i) {
            const double x = static_cast<double>(next() % 1000000007) / 1000000007.0 * std::pow(10.0, e);
            for (int d = 0; d <= 3; ++d) {
                for (double v : {round_amount(x, d), round_amount(-x, d)}) {
                    // The parameter is numbered so that one bound value is used on both sides of
                    // the comparison, without passing through decimal text.
                    db::Stmt st = db.conn().prepare("SELECT ?1 = ROUND(?1, 3)");
                    st.bind(1, v);
                    auto row = st.step();
                    ASSERT_TRUE(row && *row);
                    // The counter moves only when SQLite disagrees. The first four refused values
                    // are printed with 17 digits, enough to identify the double, and the rest are
                    // only counted.
                    if (st.i64(0) != 1 && ++refused < 5) ADD_FAILURE() << std::setprecision(17) << v;
                }
            }
        }
    }
    EXPECT_EQ(refused, 0);
}

TEST(Money, Tolerance) {
    EXPECT_DOUBLE_EQ(tolerance_for_decimals(0), 0.5);
    EXPECT_DOUBLE_EQ(tolerance_for_decimals(2), 0.005);
    EXPECT_DOUBLE_EQ(tolerance_for_decimals(3), 0.0005);
    // The limit itself is excluded: at 0 decimals a gap of 0.4 is within 0.5, but a gap of exactly
    // 0.5 is a difference. At 2 decimals one cent is twice the tolerance of 0.005.
    EXPECT_TRUE(amounts_equal(100.0, 100.4, 0));
    EXPECT_FALSE(amounts_equal(100.0, 100.5, 0));
    EXPECT_TRUE(amounts_equal(0.1 + 0.2, 0.3, 2));
    EXPECT_FALSE(amounts_equal(10.00, 10.01, 2));
}

TEST(Money, ScaleOfACurrency) {
    struct Case {
        const char* name;
        int decimals;
        int want_decimals;
        double unit;
        double tolerance;
        double amount;
        double rounded;
        int64_t minor;
    };
    // One scale bundles the decimals, the unit and the tolerance. With 3 decimals, -1.0005 rounds
    // to -1.001, which is -1001 minor units, and -1001 divided by 1000 gives -1.001 again. A
    // negative decimal count must behave like 0 in each of these fields.
    const Case cases[] = {
        {"no decimals", 0, 0, 1, 0.5, 2.5, 3, 3},
        {"two decimals", 2, 2, 100, 0.005, 1.005, 1.01, 101},
        {"three decimals", 3, 3, 1000, 0.0005, -1.0005, -1.001, -1001},
        {"below zero counts as none", -1, 0, 1, 0.5, -2.5, -3, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MoneyScale m = MoneyScale::of(c.decimals);
        EXPECT_EQ(m.decimals, c.want_decimals);
        EXPECT_EQ(m.unit, c.unit);
        EXPECT_EQ(m.tolerance, tolerance_for_decimals(c.want_decimals));
        EXPECT_DOUBLE_EQ(m.tolerance, c.tolerance);
        EXPECT_EQ(m.round(c.amount), c.rounded);
        EXPECT_EQ(m.to_minor(c.amount), c.minor);
        EXPECT_EQ(m.from_minor(c.minor), c.rounded);
    }
}

TEST(Money, FixedAmountText) {
    struct Case {
        const char* name;
        double value;
        int decimals;
        const char* text;
    };
    // The sign is decided after rounding: -0.001 at 2 decimals is written "0.00", while -3.5 keeps
    // its minus. Values that are not finite ignore the decimal count.
    const Case cases[] = {
        {"two decimals", 12.5, 2, "12.50"},
        {"no decimals", 125, 0, "125"},
        {"negative decimals count as none", 7.0, -1, "7"},
        {"a negative zero is written unsigned", -0.001, 2, "0.00"},
        {"a negative amount keeps its sign", -3.5, 1, "-3.5"},
        {"no grouping of large amounts", 1234567.891, 3, "1234567.891"},
        {"not a number", std::nan(""), 2, "NaN"},
        {"infinity", -std::numeric_limits<double>::infinity(), 2, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixed_amount(c.value, c.decimals), c.text);
    }
}

TEST(Money, SplitAmount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int64_t total;
        std::vector<double> weights;
        std::vector<int64_t> expected;
    };
    // Each share is first cut towards zero, then the missing units go out by remainder, the
    // earlier position winning a tie. For 7 over weights 1 and 2, the shares 2.33 and 4.67 are cut
    // to 2 and 4, and the last unit goes to the second. A negative, NaN or infinite weight gets 0.
    // If no weight counts, the first position takes the whole total.
    const Case cases[] = {
        {100, {1, 1, 1}, {34, 33, 33}},
        {7, {1, -1, 2}, {2, 0, 5}},
        {10, {0, 0}, {10, 0}},
        {10, {}, {}},
        {-10, {1, 1, 1}, {-4, -3, -3}},
        {-7, {2, 1}, {-4, -3}},  // the unit comes off the remainder closest to zero
        {-100, {1, 2, 3, 4}, {-10, -20, -30, -40}},
        {5, {nan, 1, inf, 1}, {0, 3, 0, 2}},
        {1, {1, 1, 1}, {1, 0, 0}},
        {0, {3, 4}, {0, 0}},
        {1001, {0.1, 0.2, 0.7}, {100, 200, 701}},
    };
    for (const auto& c : cases) {
        auto shares = split_amount(c.total, c.weights);
        EXPECT_EQ(shares, c.expected) << "total " << c.total;
        // Without weights there is no share to hold the total, so the sum rule cannot apply.
        if (!c.weights.empty()) {
            EXPECT_EQ(std::accumulate(shares.begin(), shares.end(), int64_t{0}), c.total);
        }
    }
}

TEST(Money, SplitAmountOfExtremeValuesStillSumsToTheTotal) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // These totals and weights break plain arithmetic: multiplying the total by 1e300 or adding
    // two weights of 1.7e308 overflows a double, and the int64 minimum has no positive
    // counterpart. The exact shares are left open, and only their sum is fixed.
    const std::vector<std::pair<int64_t, std::vector<double>>> cases = {
        {max, {1e300, 1e300}},
        {min, {1, 1, 1}},
        {max, {1e-300, 1}},
        {max, {1.7e308, 1.7e308}},
    };
    for (const auto& [total, weights] : cases) {
        auto shares = split_amount(total, weights);
        // A 128-bit sum cannot wrap here, so wrong shares cannot add up to the right total by
        // overflow.
        __int128 sum = 0;
        for (auto s : shares) sum += s;
        EXPECT_TRUE(sum == total) << total;
    }
}

class CommerceDecimals : public testing::CommerceTest {};

TEST_F(CommerceDecimals, FollowTheCommerceCurrency) {
    auto eur = make_commerce("A", "EUR");
    auto bhd = make_commerce("B", " bhd ");
    auto gnf = make_commerce("C", "GNF");
    // ABC is an unknown currency that can still be stored. It counts as 0 decimals, and so does a
    // commerce that does not exist.
    auto odd = make_commerce("D", "ABC");
    EXPECT_EQ(commerce_currency_decimals(conn(), eur.commerce_id).value(), 2);
    EXPECT_EQ(commerce_currency_decimals(conn(), bhd.commerce_id).value(), 3);
    EXPECT_EQ(commerce_currency_decimals(conn(), gnf.commerce_id).value(), 0);
    EXPECT_EQ(commerce_currency_decimals(conn(), odd.commerce_id).value(), 0);
    EXPECT_EQ(commerce_currency_decimals(conn(), "COM-absent").value(), 0);
    EXPECT_DOUBLE_EQ(money_tolerance(conn(), eur.commerce_id).value(), 0.005);
    EXPECT_DOUBLE_EQ(money_tolerance(conn(), bhd.commerce_id).value(), 0.0005);
    EXPECT_DOUBLE_EQ(money_tolerance(conn(), "COM-absent").value(), 0.5);

    // A currency that cannot be read is the read's error, never 0 decimals.
    ASSERT_TRUE(conn().exec("ALTER TABLE commerces RENAME COLUMN currency TO currency_gone"));
    auto unread = commerce_currency_decimals(conn(), eur.commerce_id);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind, ErrorKind::Database);
    EXPECT_FALSE(money_tolerance(conn(), eur.commerce_id));
}

}  // namespace
}  // namespace tarveno

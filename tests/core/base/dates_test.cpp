/*
 * Checks how times are written, read and put into one common text form. TimePoint covers a limited
 * span of years, while WideTime covers the years 0000 to 9999, and the tests probe the borders
 * between the two. Formatting and parsing are checked against each other, so that a stored stamp
 * reads back as the same time. The last test replaces the clock and then gives it back.
 */
#include "core/base/dates.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarveno {
namespace {

using namespace std::chrono;

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 125 ms gives .125, while
// 125001 µs needs six digits.
TEST(Dates, Rfc3339ShortestFraction) {
    TimePoint base = sys_days{year{2026} / 12 / 12} + hours{8} + minutes{30};
    EXPECT_EQ(format_rfc3339(base), "2026-12-12T08:30:00+00:00");
    EXPECT_EQ(format_rfc3339(base + milliseconds{125}), "2026-12-12T08:30:00.125+00:00");
    EXPECT_EQ(format_rfc3339(base + microseconds{125001}), "2026-12-12T08:30:00.125001+00:00");
    EXPECT_EQ(format_rfc3339(base + nanoseconds{7}), "2026-12-12T08:30:00.000000007+00:00");
    // This form drops the fraction without rounding, so 999 ms do not carry into the next second.
    EXPECT_EQ(format_utc_z(base + milliseconds{999}), "2026-12-12T08:30:00Z");
    EXPECT_EQ(format_sql_datetime(base), "2026-12-12 08:30:00");
}

TEST(Dates, ParseForms) {
    TimePoint base = sys_days{year{2026} / 12 / 12} + hours{8} + minutes{30};
    EXPECT_EQ(parse_time("2026-12-12T08:30:00Z"), base);
    EXPECT_EQ(parse_time("2026-12-12T08:30:00+00:00"), base);
    // The offset is taken off: 10:30 at +02:00 is 08:30 UTC. The form with a blank has no offset
    // and is read as UTC.
    EXPECT_EQ(parse_time("2026-12-12T10:30:00+02:00"), base);
    EXPECT_EQ(parse_time("2026-12-12 08:30:00"), base);
    EXPECT_EQ(parse_time("2026-12-12T08:30:00.5Z"), base + milliseconds{500});
    // Besides impossible dates and broken syntax, the list holds two well-formed times, in the
    // years 2999 and 0001, which are refused because a TimePoint cannot hold them.
    for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-12T08:30:00X",
                            "2026-12-12", "2026-12-12T08:30:00+0200", "2026-12-12T08:30:00.Z",
                            "2999-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_time(bad).has_value()) << bad;
    }
}

// Every RFC 3339 form of a time is written in format_rfc3339's form; a text
// that is no time stays as it is.
TEST(Dates, InStampForm) {
    struct Case {
        const char* text;
        const char* in_form;
    };
    // An offset can move the date: 01:30 on the 13th at +02:00 becomes 23:30 on the 12th.
    // Fractions are padded or trimmed to groups of three, so .5 becomes .500 and .125000 becomes
    // .125. Years that parse_time refuses, such as 2999, are still rewritten here.
    const Case cases[] = {
        {"2026-12-12T08:30:00Z", "2026-12-12T08:30:00+00:00"},
        {"2026-12-12T08:30:00.5Z", "2026-12-12T08:30:00.500+00:00"},
        {"2026-12-12T08:30:00.125000Z", "2026-12-12T08:30:00.125+00:00"},
        {"2026-12-12T08:30:00.053491Z", "2026-12-12T08:30:00.053491+00:00"},
        {"2026-12-12T08:30:00.000000007Z", "2026-12-12T08:30:00.000000007+00:00"},
        {"2026-12-12t08:30:00.053491z", "2026-12-12T08:30:00.053491+00:00"},
        {"2026-12-13T01:30:00+02:00", "2026-12-12T23:30:00+00:00"},
        {"2026-12-12T03:30:00.100-05:00", "2026-12-12T08:30:00.100+00:00"},
        {"2026-12-12T08:30:00.125+00:00", "2026-12-12T08:30:00.125+00:00"},
        {"2026-12-12 08:30:00", "2026-12-12T08:30:00+00:00"},
        {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
        {"1677-01-01t00:00:00.5z", "1677-01-01T00:00:00.500+00:00"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
        // Taken past the years 0000 to 9999 by its offset: held at the end.
        {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999+00:00"},
        {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+00:00"},
        {"pas une date", "pas une date"},
    };
    for (const Case& c : cases) EXPECT_EQ(in_stamp_form(c.text), c.in_form) << c.text;
}

// A time that a record carries is read over every date RFC 3339 can write:
// its stamp form sorts as text in time order, across the ends of what a
// time point holds; it is moved and measured without overflow, held within
// the years 0000 to 9999.
TEST(Dates, WideTimesOverEveryDate) {
    // 1677-09-21T00:12:43.145224191Z and 2262-04-11T23:47:16.854775808Z each lie one nanosecond
    // outside what a signed 64-bit count of nanoseconds from 1970 can hold. A conversion through
    // such a count would overflow there and break the order.
    const std::vector<const char*> ordered = {
        "0000-01-01T00:00:00Z",           "0001-01-01T00:00:00Z",        "1677-09-21T00:12:43.145224191Z",
        "1678-01-01T00:00:00Z",           "2026-12-12T08:30:00.5Z",      "2261-12-31T23:59:59.999999999Z",
        "2262-01-01T00:00:00Z",           "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59.999999998Z",
        "9999-12-31T23:59:59.999999999Z",
    };
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(ordered[i]);
        const std::optional<WideTime> a = parse_wide_time(ordered[i]);
        const std::optional<WideTime> b = parse_wide_time(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
        // Stamps can be sorted as plain text only if this holds, also between a stamp with a
        // fraction and one without.
        EXPECT_LT(in_stamp_form(ordered[i]), in_stamp_form(ordered[i + 1]));
        EXPECT_EQ(parse_wide_time(format_rfc3339(*a)), a);
    }
    const WideTime last = *parse_wide_time("9999-12-31T23:59:59.999999999Z");
    const WideTime first = *parse_wide_time("0000-01-01T00:00:00Z");
    EXPECT_EQ(last, WideTime::last());
    EXPECT_EQ(first, WideTime::first());
    // Moving past either end stays at that end instead of wrapping round.
    EXPECT_EQ(last.plus(nanoseconds{1}), last);
    EXPECT_EQ(first.plus(-hours{1}), first);
    EXPECT_EQ(format_rfc3339(first.plus(hours{49})), "0000-01-03T01:00:00+00:00");
    // 10000 Gregorian years are 3652425 days, or 315569520000 seconds. The span is one nanosecond
    // short of that, and the part of a second is dropped.
    EXPECT_EQ(last.seconds_since(first), int64_t{315569519999});
    // Cut towards zero as well; rounding down would give one second more in size.
    EXPECT_EQ(first.seconds_since(last), -int64_t{315569519999});
    // A time point holds the years 1678 to 2261, as parse_time reads them.
    const TimePoint now = sys_days{year{2026} / 12 / 12} + hours{8};
    EXPECT_EQ(WideTime(now).time_point(), now);
    EXPECT_FALSE(last.time_point().has_value());
    // The limit is by whole years: this time would fit a 64-bit nanosecond count, yet it is
    // refused because it lies before 1678.
    EXPECT_FALSE(parse_wide_time("1677-12-31T23:59:59Z")->time_point().has_value());
    EXPECT_EQ(parse_wide_time("2261-12-31T23:59:59Z")->time_point(), parse_time("2261-12-31T23:59:59Z"));
    EXPECT_FALSE(parse_wide_time("10000-01-01T00:00:00Z").has_value());
}

TEST(Dates, InjectableClock) {
    TimePoint fixed = sys_days{year{2024} / 2 / 29};
    set_clock_for_tests([fixed] { return fixed; });
    EXPECT_EQ(now_rfc3339(), "2024-02-29T00:00:00+00:00");
    // An empty function brings the real clock back; otherwise later tests in the same process
    // would keep the fixed time.
    set_clock_for_tests({});
    EXPECT_NE(now_utc(), fixed);
}

}  // namespace
}  // namespace tarveno

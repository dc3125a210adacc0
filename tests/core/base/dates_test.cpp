#include "core/base/dates.hpp"

#include <gtest/gtest.h>

namespace tarveno {
namespace {

using namespace std::chrono;

TEST(Dates, Rfc3339ShortestFraction) {
    TimePoint base = sys_days{year{2026} / 12 / 12} + hours{8} + minutes{30};
    EXPECT_EQ(format_rfc3339(base), "2026-12-12T08:30:00+00:00");
    EXPECT_EQ(format_rfc3339(base + milliseconds{125}), "2026-12-12T08:30:00.125+00:00");
    EXPECT_EQ(format_rfc3339(base + microseconds{125001}), "2026-12-12T08:30:00.125001+00:00");
    EXPECT_EQ(format_rfc3339(base + nanoseconds{7}), "2026-12-12T08:30:00.000000007+00:00");
    EXPECT_EQ(format_utc_z(base + milliseconds{999}), "2026-12-12T08:30:00Z");
    EXPECT_EQ(format_sql_datetime(base), "2026-12-12 08:30:00");
}

TEST(Dates, ParseForms) {
    TimePoint base = sys_days{year{2026} / 12 / 12} + hours{8} + minutes{30};
    EXPECT_EQ(parse_time("2026-12-12T08:30:00Z"), base);
    EXPECT_EQ(parse_time("2026-12-12T08:30:00+00:00"), base);
    EXPECT_EQ(parse_time("2026-12-12T10:30:00+02:00"), base);
    EXPECT_EQ(parse_time("2026-12-12 08:30:00"), base);
    EXPECT_EQ(parse_time("2026-12-12T08:30:00.5Z"), base + milliseconds{500});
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
        {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00Z"},
        {"pas une date", "pas une date"},
    };
    for (const Case& c : cases) EXPECT_EQ(in_stamp_form(c.text), c.in_form) << c.text;
}

TEST(Dates, InjectableClock) {
    TimePoint fixed = sys_days{year{2024} / 2 / 29};
    set_clock_for_tests([fixed] { return fixed; });
    EXPECT_EQ(now_rfc3339(), "2024-02-29T00:00:00+00:00");
    set_clock_for_tests({});
    EXPECT_NE(now_utc(), fixed);
}

}  // namespace
}  // namespace tarveno

/*
 * Checks the date arithmetic behind reports: a fixed clock and an offset in minutes give the local
 * day or month, and local midnights are turned back into UTC bounds. Ranges include their start
 * and exclude their end, so neighbouring periods neither overlap nor leave a gap. The clock is
 * shared by the whole process, which is why a test sets it before reading a date and the fixture
 * resets it afterwards. The last test reads the offset from the settings table instead.
 */
#include <gtest/gtest.h>

#include "tests/core/commerce_fixture.hpp"
#include "core/base/dates.hpp"
#include "core/commerce/periods.hpp"

namespace tarveno {
namespace {

class Periods : public ::testing::Test {
  protected:
    // Without this reset the fixed time would leak into tests that run later in the same process.
    void TearDown() override { set_clock_for_tests({}); }
    // Sets the clock to a UTC time. A failed ASSERT_TRUE leaves only this helper, not the calling
    // test, which would go on with the earlier clock.
    void at(const char* time) {
        auto t = parse_time(time);
        ASSERT_TRUE(t) << time;
        // The time is captured by value because the clock function outlives the local variable.
        set_clock_for_tests([v = *t] { return v; });
    }
};

TEST_F(Periods, LocalDates) {
    struct Case {
        const char* now;
        int64_t offset;
        const char* today;
        const char* month;
    };
    // The offset is added to UTC before the date is cut off: 23:30 plus 60 minutes is 00:30 on the
    // next day. At 840 minutes the day changes at 10:00 UTC, so the second and third rows sit one
    // second apart on either side of the new year.
    const Case cases[] = {
        {"2024-05-01T23:30:00Z", 60, "2024-05-02", "2024-05"},
        {"2024-12-31T09:59:59Z", 840, "2024-12-31", "2024-12"},
        {"2024-12-31T10:00:00Z", 840, "2025-01-01", "2025-01"},
        {"2025-01-01T13:59:59Z", -840, "2024-12-31", "2024-12"},
        {"2024-02-29T00:00:00Z", -1, "2024-02-28", "2024-02"},
    };
    for (const auto& c : cases) {
        at(c.now);
        EXPECT_EQ(today_local(c.offset), c.today) << c.now << " " << c.offset;
        EXPECT_EQ(current_month_local(c.offset), c.month) << c.now;
    }
    at("2024-12-30T12:00:00Z");
    // The second argument is added to today, so 3 moves forward into January and only a negative
    // number goes back.
    EXPECT_EQ(date_days_ago(0, 3), "2025-01-02");
    EXPECT_EQ(date_days_ago(0, -365), "2023-12-31");  // 2024 is a leap year
}

TEST_F(Periods, NamedPeriodBounds) {
    struct Case {
        const char* now;
        int64_t offset;
        const char* name;
        const char* start;
        const char* end;
    };
    // "7d" means today and the six days before it: on 10 May it starts on 4 May and ends at
    // midnight on 11 May. An empty, unknown or differently cased name falls back to 30 days. The
    // month or year is taken from the local date: 05:00 UTC on 1 March at -840 is still 28
    // February, so the bounds are those of February, each shifted by 14 hours.
    const Case cases[] = {
        {"2024-05-01T23:30:00Z", 60, "today", "2024-05-01T23:00:00+00:00", "2024-05-02T23:00:00+00:00"},
        {"2024-05-10T08:00:00Z", 0, "7d", "2024-05-04T00:00:00+00:00", "2024-05-11T00:00:00+00:00"},
        {"2024-05-10T08:00:00Z", 0, "30d", "2024-04-11T00:00:00+00:00", "2024-05-11T00:00:00+00:00"},
        {"2024-05-10T08:00:00Z", 0, "Today", "2024-04-11T00:00:00+00:00", "2024-05-11T00:00:00+00:00"},
        {"2024-05-10T08:00:00Z", 0, "", "2024-04-11T00:00:00+00:00", "2024-05-11T00:00:00+00:00"},
        {"2024-12-31T08:00:00Z", 0, "month", "2024-12-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00"},
        {"2024-02-15T08:00:00Z", 0, "month", "2024-02-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00"},
        {"2024-12-31T08:00:00Z", 0, "today", "2024-12-31T00:00:00+00:00", "2025-01-01T00:00:00+00:00"},
        {"2024-06-15T08:00:00Z", 840, "year", "2023-12-31T10:00:00+00:00", "2024-12-31T10:00:00+00:00"},
        {"2024-12-31T09:59:59Z", 840, "year", "2023-12-31T10:00:00+00:00", "2024-12-31T10:00:00+00:00"},
        {"2024-12-31T09:59:59Z", 840, "month", "2024-11-30T10:00:00+00:00", "2024-12-31T10:00:00+00:00"},
        {"2025-01-01T13:00:00Z", -840, "today", "2024-12-31T14:00:00+00:00", "2025-01-01T14:00:00+00:00"},
        {"2025-01-01T13:00:00Z", -840, "year", "2024-01-01T14:00:00+00:00", "2025-01-01T14:00:00+00:00"},
        {"2025-03-01T05:00:00Z", -840, "month", "2025-02-01T14:00:00+00:00", "2025-03-01T14:00:00+00:00"},
    };
    for (const auto& c : cases) {
        at(c.now);
        auto b = period_bounds(c.name, c.offset);
        EXPECT_EQ(b.first, c.start) << c.now << " " << c.name << " " << c.offset;
        EXPECT_EQ(b.second, c.end) << c.now << " " << c.name << " " << c.offset;
    }
    at("2024-03-01T17:00:00Z");
    EXPECT_EQ(today_bounds_utc(0), (TimeBounds{"2024-02-29T00:00:00+00:00", "2024-03-01T00:00:00+00:00"}));
}

TEST_F(Periods, CustomPeriods) {
    at("2024-05-10T08:00:00Z");
    // Both dates belong to the period, so a single day gives a full 24 hours: the end is the
    // midnight after the last date. At 60 minutes that midnight is 23:00 UTC on the day itself.
    EXPECT_EQ(resolve_period("s.created_at", "custom", "2024-05-10", "2024-05-10", 60),
              "s.created_at >= '2024-05-09T23:00:00+00:00' AND s.created_at < '2024-05-10T23:00:00+00:00'");
    // No condition is returned when the dates are reversed, when one is missing or when one is not
    // in the calendar. Callers must handle that case and not take it for an unfiltered period.
    EXPECT_EQ(resolve_period("created_at", "custom", "2024-05-10", "2024-05-09", 0), std::nullopt);
    EXPECT_EQ(resolve_period("created_at", "custom", "2024-05-10", std::nullopt, 0), std::nullopt);
    EXPECT_EQ(resolve_period("created_at", "custom", "2024-02-30", "2024-03-01", 0), std::nullopt);
    // Only the exact lower-case name uses the two dates. "Custom" is an unknown name, so the dates
    // are ignored and the 30-day default applies.
    EXPECT_EQ(resolve_period("created_at", "Custom", "2024-01-01", "2024-01-02", 0),
              "created_at >= '2024-04-11T00:00:00+00:00' AND created_at < '2024-05-11T00:00:00+00:00'");
    EXPECT_EQ(custom_period_bounds("2023-12-31", "2024-02-29", 0),
              (TimeBounds{"2023-12-31T00:00:00+00:00", "2024-03-01T00:00:00+00:00"}));
    EXPECT_EQ(custom_period_bounds("2023-02-29", "2023-03-01", 0), std::nullopt);
}

TEST_F(Periods, DateParameters) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
        std::optional<std::string> error;
    };
    // A missing or blank parameter succeeds with no date, which differs from an error. A time part
    // is dropped and single digits are padded, but the date must exist in the calendar. The
    // message quotes the text after trimming, with its time part still there.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {" 2024-05-01T10:00:00Z ", "2024-05-01", std::nullopt},
        {"2024-05-01 10:00", "2024-05-01", std::nullopt},
        {"2024-5-1", "2024-05-01", std::nullopt},
        {"2024-02-29", "2024-02-29", std::nullopt},
        {"2024-02-30", std::nullopt, "Date invalide : « 2024-02-30 » (format attendu AAAA-MM-JJ)."},
        {" 2023-02-29T00:00 ", std::nullopt,
         "Date invalide : « 2023-02-29T00:00 » (format attendu AAAA-MM-JJ)."},
        {"01/05/2024", std::nullopt, "Date invalide : « 01/05/2024 » (format attendu AAAA-MM-JJ)."},
    };
    for (const auto& c : cases) {
        auto r = parse_date_param(c.in);
        // The output is compared only for accepted input, because a refused result holds no value
        // to read.
        if (c.error) {
            ASSERT_FALSE(r) << *c.in;
            EXPECT_EQ(r.error().kind, ErrorKind::Validation);
            EXPECT_EQ(r.error().text, *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST_F(Periods, MonthCounters) {
    struct Case {
        const char* now;
        int day, length;
        int64_t left;
    };
    // The days left include today: on 15 February 2024 they are 29 - 15 + 1 = 15, and on the last
    // day of a month 1. The years 2100 and 2000 cover the century rule, with 28 and 29 days in
    // February.
    const Case cases[] = {
        {"2024-02-15T12:00:00Z", 15, 29, 15}, {"2023-02-01T12:00:00Z", 1, 28, 28},
        {"2024-01-31T12:00:00Z", 31, 31, 1},  {"2024-05-01T00:00:00Z", 1, 31, 31},
        {"2024-12-31T23:59:59Z", 31, 31, 1},  {"2100-02-10T00:00:00Z", 10, 28, 19},
        {"2000-02-10T00:00:00Z", 10, 29, 20},
    };
    for (const auto& c : cases) {
        at(c.now);
        EXPECT_EQ(current_month_number(0), (std::pair<int, int>{c.day, c.length})) << c.now;
        EXPECT_EQ(local_day_number(0), c.left) << c.now;
    }
}

class CommerceOffset : public testing::CommerceTest {};

TEST_F(CommerceOffset, IsReadAndClamped) {
    auto c = make_commerce();
    struct Case {
        std::optional<std::string> value;
        int64_t expected;
    };
    // Stored text is trimmed, read as a number and held between -840 and 840. A missing setting or
    // one that is not a number means UTC.
    const Case cases[] = {{std::nullopt, 0}, {"60", 60}, {"2000", 840},
                          {"-2000", -840},   {"abc", 0}, {" -840 ", -840}};
    for (const auto& k : cases) {
        // Clearing first keeps a single row per case and leaves the first case with no setting at
        // all.
        ASSERT_TRUE(db::execute(conn(), "DELETE FROM settings"));
        if (k.value) {
            ASSERT_TRUE(db::execute(
                conn(), "INSERT INTO settings (key, commerce_id, value) VALUES ('fuseau_minutes', ?1, ?2)",
                c.commerce_id, *k.value));
        }
        EXPECT_EQ(commerce_offset_minutes(conn(), c.commerce_id), k.expected);
    }
}

}  // namespace
}  // namespace tarveno

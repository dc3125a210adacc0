// core/base/dates.hpp
// Every time text of the system is made and read here. The clock can be
// replaced by tests.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarveno {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time, from the system clock or the clock set for tests.
TimePoint now_utc();
// Replaces the clock (tests only); an empty function restores the system clock.
void set_clock_for_tests(std::function<TimePoint()> clock);

// RFC 3339 in UTC with "+00:00" and the shortest of 0, 3, 6 or 9 fraction
// digits that holds the value: "2026-12-12T08:30:00.125+00:00".
std::string format_rfc3339(TimePoint t);
// "%Y-%m-%dT%H:%M:%SZ": "2026-12-12T08:30:00Z".
std::string format_utc_z(TimePoint t);
// SQLite's datetime() text: "2026-12-12 08:30:00".
std::string format_sql_datetime(TimePoint t);
// "%Y%m%d-%H%M", the stamp of a backup's file name: "20261212-0830".
std::string format_file_stamp(TimePoint t);

inline std::string now_rfc3339() {
    return format_rfc3339(now_utc());
}
inline std::string now_utc_z() {
    return format_utc_z(now_utc());
}

// Parses RFC 3339 ("T" or "t" or a blank between date and time, "Z"/"z" or a
// numeric offset, any fraction length); also accepts SQLite's datetime text
// without offset (taken as UTC). None when the text is not such a time.
std::optional<TimePoint> parse_time(std::string_view text);

// A time over every date that RFC 3339 can write, years 0000 to 9999 with
// any fraction: a time that a change record carries, which its writer's
// clock, its firmware or a forger may have put anywhere. A TimePoint counts
// nanoseconds in 64 bits and holds only the years 1678 to 2261; this one
// counts them in 128 bits. Its span is the UTC instants of those years: a
// text whose offset takes it outside is held at the nearest end.
class WideTime {
  public:
    constexpr WideTime() = default;
    explicit WideTime(TimePoint t) : ns_(t.time_since_epoch().count()) {}

    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
    static WideTime first();
    static WideTime last();

    // The same time as a TimePoint, when parse_time would read it (years
    // 1678 to 2261); none otherwise.
    std::optional<TimePoint> time_point() const;
    // Moved by `d`, held within [first(), last()].
    WideTime plus(std::chrono::nanoseconds d) const;
    // The whole seconds from `since` to this time (each taken down to its
    // second), which a 64-bit count always holds over this span.
    int64_t seconds_since(const WideTime& since) const;

    friend bool operator==(const WideTime&, const WideTime&) = default;
    friend std::strong_ordering operator<=>(const WideTime& a, const WideTime& b) { return a.ns_ <=> b.ns_; }

  private:
    __extension__ using Nanoseconds = __int128;
    explicit WideTime(Nanoseconds ns) : ns_(ns) {}
    friend std::optional<WideTime> parse_wide_time(std::string_view text);
    friend std::string format_rfc3339(WideTime t);

    Nanoseconds ns_ = 0;  // since 1970-01-01T00:00:00Z
};

// Reads what parse_time reads, over every year RFC 3339 can write.
std::optional<WideTime> parse_wide_time(std::string_view text);
// As format_rfc3339 writes a TimePoint: "9999-12-31T23:59:59.999999999+00:00".
std::string format_rfc3339(WideTime t);

// The time that `text` names written as format_rfc3339 writes it, so that it
// compares as text with every other time kept so; `text` as given when it is
// no such time. A record may carry its times in any RFC 3339 form, and at any
// date RFC 3339 can write.
std::string in_stamp_form(std::string_view text);

// A write's stamp: the created_at of its change record, which orders the
// writes of one value on every installation. It is not a clock's reading
// (the dates that people read: `now`, a row's updated_at): the two are never
// compared or stored one for the other, so a stamp is built only from a
// record's stamp, from the write clock, or by the one named conversion of a
// date kept before writes were stamped. Stamps are RFC 3339 texts of one
// form, whose byte order is their time order.
class Stamp {
  public:
    Stamp() = default;
    explicit Stamp(std::string text) : text_(std::move(text)) {}
    explicit Stamp(std::string_view text) : text_(text) {}

    // A row written before its write's stamp was kept is dated by its
    // updated_at, the writer's clock when it wrote (its stamp was no
    // earlier), in the stamps' form when it is a time.
    static Stamp of_unstamped_date(std::string_view date);

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    // The time it names, whatever its date; none when it is no time.
    std::optional<WideTime> time() const { return parse_wide_time(text_); }

    friend bool operator==(const Stamp&, const Stamp&) = default;
    friend std::strong_ordering operator<=>(const Stamp& a, const Stamp& b) { return a.text_ <=> b.text_; }

  private:
    std::string text_;
};

// How far ahead of an installation's clock a stamp may be and still be
// followed by its later writes: a stamp further ahead is no clock's reading,
// and following it would carry every later write of every value with it. A
// write of the value that such a stamp dates is still stamped after it.
inline constexpr std::chrono::hours kStampLead{24};

// How far past the cloud's reception of its record a stamp may lie and still
// be a clock's reading: a century, far beyond any clock that a shop sets by
// hand, and short of the last date a time point holds (2261) from any
// reception of this age. The one rule that it sets for the stamps that
// installations take and make is stated in core/sync/write_clock.hpp.
inline constexpr std::chrono::days kStampReach{36524};

// Whether `stamp` lies less than kStampReach past `received`.
bool within_reach(const WideTime& stamp, const WideTime& received);

}  // namespace tarveno

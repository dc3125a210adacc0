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

// The time that `text` names written as format_rfc3339 writes it, so that it
// compares as text with every other time kept so; `text` as given when it is
// no such time. A record may carry its times in any RFC 3339 form.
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
    // The time it names; none when it is no representable time.
    std::optional<TimePoint> time() const { return parse_time(text_); }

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

}  // namespace tarveno

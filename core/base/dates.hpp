// core/base/dates.hpp
// Every time text of the system is made and read here. The clock can be
// replaced by tests.
#pragma once

#include <chrono>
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

}  // namespace tarveno

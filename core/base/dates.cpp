/*
 * Reads and writes times as text and keeps them in two ranges: a TimePoint of 64-bit nanoseconds
 * and a WideTime covering the years 0 to 9999. Both parsers go through read_time, which applies
 * the offset; parse_wide_time then clamps the result, while parse_time refuses years outside its
 * range. Formatting splits a time into a Civil and prints its fields in UTC. The current time
 * comes from the system clock unless a test clock is set, which is shared under a mutex.
 */
#include "core/base/dates.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace tarveno {
namespace {
std::mutex g_clock_mutex;
std::function<TimePoint()> g_clock;
std::atomic<bool> g_has_clock{false};

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    int64_t nanos;
};

// A day and the time within it.
Civil to_civil(std::chrono::sys_days day, std::chrono::nanoseconds rest) {
    using namespace std::chrono;
    year_month_day ymd{day};
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return Civil{int(ymd.year()),     unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
                 unsigned(m.count()), unsigned(s.count()),   rest.count()};
}

// Floors to the day, so the rest is never negative, even before 1970: one nanosecond before the
// epoch is day -1 with 23:59:59.999999999.
Civil to_civil(TimePoint t) {
    auto day = std::chrono::floor<std::chrono::days>(t);
    return to_civil(day, t - day);
}

// RFC 3339 with "+00:00" and the shortest of 0, 3, 6 or 9 fraction digits.
std::string format_civil(const Civil& c) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    std::string out(buf, static_cast<size_t>(n));
    if (c.nanos != 0) {
        // The shortest group that loses nothing is chosen: 120000000 ns prints .120, 1500000 ns
        // prints .001500 and 1500 ns prints .000001500.
        if (c.nanos % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(c.nanos / 1000000));
        else if (c.nanos % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.nanos / 1000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

// Reads exactly n ASCII digits at pos; a text that ends too early fails, and on failure out is
// left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}
}  // namespace

TimePoint now_utc() {
    if (g_has_clock.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_clock_mutex);
        // Checked again under the lock, since the clock may have been removed after the flag was
        // read. The clock runs with the mutex held, so it must not call now_utc or
        // set_clock_for_tests itself.
        if (g_clock) return g_clock();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// An empty function brings the system clock back, as the flag is then stored as false.
void set_clock_for_tests(std::function<TimePoint()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
    g_has_clock.store(static_cast<bool>(g_clock), std::memory_order_release);
}

std::string format_rfc3339(TimePoint t) {
    return format_civil(to_civil(t));
}

std::string format_utc_z(TimePoint t) {
    Civil c = to_civil(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    return std::string(buf, static_cast<size_t>(n));
}

// Stops at the minute, as in 20240301-0930, so two times within the same minute give the same
// stamp.
std::string format_file_stamp(TimePoint t) {
    Civil c = to_civil(t);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02u%02u", c.year, c.month, c.day, c.hour, c.minute);
    return std::string(buf, static_cast<size_t>(n));
}

std::string format_sql_datetime(TimePoint t) {
    Civil c = to_civil(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    return std::string(buf, static_cast<size_t>(n));
}

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerDay = 86400 * kNanosPerSecond;

// An RFC 3339 text read into its fields: the year as written (before its
// offset applies) and the time in nanoseconds since 1970 once it does.
struct ReadTime {
    int year;
    __extension__ __int128 ns;
};

std::optional<ReadTime> read_time(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return std::nullopt;
    // A second of 60 is accepted, as in a leap second, and simply adds up: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok()) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first digit weighs 100 ms, the next 10 ms and so on; after nine digits the scale is
        // 0 and further digits are skipped, not rounded.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset_min = 0;
    if (pos == s.size()) {
        // No offset: SQLite's datetime text, taken as UTC.
    } else if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // Minutes to take off the written time to reach UTC: 00:30 at +01:00 gives 1800 - 3600 =
        // -1800 seconds, which is 23:30 of the day before.
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t day_count = sys_days{ymd}.time_since_epoch().count();
    const int64_t seconds = int64_t{h} * 3600 + int64_t{mi} * 60 + sec - int64_t{offset_min} * 60;
    // Year 0 lies about 6.2e19 ns before 1970, beyond the 9.2e18 that 64 bits hold, hence the
    // wider type.
    __extension__ const __int128 ns = static_cast<__int128>(day_count) * kNanosPerDay +
                                      static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
    return ReadTime{y, ns};
}

// The span of a WideTime, in nanoseconds since 1970.
__extension__ __int128 first_nanoseconds() {
    using namespace std::chrono;
    return static_cast<__int128>(sys_days{year{0} / January / 1}.time_since_epoch().count()) * kNanosPerDay;
}
__extension__ __int128 last_nanoseconds() {
    using namespace std::chrono;
    return static_cast<__int128>(sys_days{year{10000} / January / 1}.time_since_epoch().count()) * kNanosPerDay -
           1;
}

}  // namespace

WideTime WideTime::first() {
    return WideTime(first_nanoseconds());
}

WideTime WideTime::last() {
    return WideTime(last_nanoseconds());
}

std::optional<TimePoint> WideTime::time_point() const {
    using namespace std::chrono;
    // Whole years only: 64-bit nanoseconds reach from September 1677 to April 2262, so these
    // bounds keep the cast below from overflowing.
    static const Nanoseconds from =
        static_cast<Nanoseconds>(sys_days{year{1678} / January / 1}.time_since_epoch().count()) * kNanosPerDay;
    static const Nanoseconds to =
        static_cast<Nanoseconds>(sys_days{year{2262} / January / 1}.time_since_epoch().count()) * kNanosPerDay - 1;
    if (ns_ < from || ns_ > to) return std::nullopt;
    return TimePoint(nanoseconds(static_cast<int64_t>(ns_)));
}

WideTime WideTime::plus(std::chrono::nanoseconds d) const {
    const Nanoseconds moved = ns_ + d.count();
    return WideTime(std::clamp(moved, first_nanoseconds(), last_nanoseconds()));
}

bool within_reach(const WideTime& stamp, const WideTime& received) {
    return stamp < received.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(kStampReach));
}

// Difference of the two times' whole seconds, not of the exact span: from 10.9 s to 11.1 s counts
// 1.
int64_t WideTime::seconds_since(const WideTime& since) const {
    auto whole = [](Nanoseconds ns) {
        Nanoseconds s = ns / kNanosPerSecond;
        // Division truncates toward zero, so a negative remainder takes one off: -0.5 s falls in
        // second -1.
        if (ns % kNanosPerSecond < 0) --s;
        return s;
    };
    return static_cast<int64_t>(whole(ns_) - whole(since.ns_));
}

std::optional<WideTime> parse_wide_time(std::string_view text) {
    const std::optional<ReadTime> read = read_time(text);
    if (!read) return std::nullopt;
    return WideTime(std::clamp(read->ns, first_nanoseconds(), last_nanoseconds()));
}

std::string format_rfc3339(WideTime t) {
    if (const std::optional<TimePoint> narrow = t.time_point()) return format_rfc3339(*narrow);
    // Outside what a TimePoint holds: its day, then the time within that day.
    WideTime::Nanoseconds day = t.ns_ / kNanosPerDay;
    // Rounds the day down for times before 1970, which keeps the time within the day from 0 to
    // just under 24 hours.
    if (t.ns_ % kNanosPerDay < 0) --day;
    const std::chrono::sys_days date{std::chrono::days{static_cast<int64_t>(day)}};
    const std::chrono::nanoseconds within{static_cast<int64_t>(t.ns_ - day * kNanosPerDay)};
    return format_civil(to_civil(date, within));
}

std::optional<TimePoint> parse_time(std::string_view s) {
    const std::optional<ReadTime> read = read_time(s);
    // A time point counts nanoseconds in 64 bits: years outside 1678-2261
    // would overflow it, so such texts are not time points (parse_wide_time
    // reads them).
    if (!read || read->year < 1678 || read->year > 2261) return std::nullopt;
    // The year tested is the written one, but an offset below 24 hours cannot push the time past
    // the 64-bit limits, which lie months beyond these years.
    return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(read->ns)));
}

// 2024-03-01 09:30:00 becomes 2024-03-01T09:30:00+00:00, and a time with another offset is
// converted to UTC; a text that cannot be read, such as a bare date without a time, comes back
// unchanged.
std::string in_stamp_form(std::string_view text) {
    if (std::optional<WideTime> t = parse_wide_time(text)) return format_rfc3339(*t);
    return std::string(text);
}

Stamp Stamp::of_unstamped_date(std::string_view date) {
    return Stamp(in_stamp_form(date));
}

}  // namespace tarveno

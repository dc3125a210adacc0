#include "core/base/dates.hpp"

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

Civil to_civil(TimePoint t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto rest = t - day;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return Civil{int(ymd.year()),     unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
                 unsigned(m.count()), unsigned(s.count()),   rest.count()};
}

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
        if (g_clock) return g_clock();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void set_clock_for_tests(std::function<TimePoint()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
    g_has_clock.store(static_cast<bool>(g_clock), std::memory_order_release);
}

std::string format_rfc3339(TimePoint t) {
    Civil c = to_civil(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    std::string out(buf, static_cast<size_t>(n));
    if (c.nanos != 0) {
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

std::string format_utc_z(TimePoint t) {
    Civil c = to_civil(t);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    return std::string(buf, static_cast<size_t>(n));
}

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

std::optional<TimePoint> parse_time(std::string_view s) {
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
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // A time point counts nanoseconds in 64 bits: years outside 1678-2261
    // would overflow it, so such texts are not times.
    if (y < 1678 || y > 2261) return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok()) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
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
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
    return t - minutes{offset_min};
}

std::string in_stamp_form(std::string_view text) {
    if (std::optional<TimePoint> t = parse_time(text)) return format_rfc3339(*t);
    return std::string(text);
}

Stamp Stamp::of_unstamped_date(std::string_view date) {
    return Stamp(in_stamp_form(date));
}

}  // namespace tarveno

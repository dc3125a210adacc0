/*
 * Turns a commerce's fixed offset into local calendar days, and those days into UTC bounds for
 * queries. Each calculation starts from local_today or parse_ymd, works on whole days, and goes
 * back to UTC only in bound_of. Ends are excluded, so a period stops at the midnight after its
 * last day. As the offset is fixed, every local day lasts exactly 24 hours.
 */
#include "core/commerce/periods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/base/dates.hpp"
#include "core/commerce/settings.hpp"
#include "core/base/text.hpp"

namespace tarveno {

namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The offset is added before cutting to the day: at 23:30 UTC with offset 60, local time is 00:30
// and the next date is returned.
sys_days local_today(int64_t offset_minutes) {
    auto local = now_utc() + minutes(offset_minutes);
    return std::chrono::floor<days>(local);
}

std::string format_ymd(sys_days d) {
    year_month_day ymd{d};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// Local midnight of a day, written as its UTC time.
std::string bound_of(sys_days local_day, int64_t offset_minutes) {
    // The offset is subtracted to undo local_today's addition: local midnight of 2024-05-01 with
    // offset 60 is 2024-04-30T23:00:00+00:00.
    auto utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(local_day) - minutes(offset_minutes);
    return format_rfc3339(utc);
}

TimeBounds bounds_of(sys_days start, sys_days end, int64_t offset_minutes) {
    return {bound_of(start, offset_minutes), bound_of(end, offset_minutes)};
}

// Stops after max digits, which keeps v small and leaves a surplus digit for the caller to refuse:
// in "12345-01-01" the year stops at 1234 and the "5" is not the expected dash. On failure out is
// untouched, though pos may have moved.
bool read_digits(std::string_view s, size_t& pos, size_t min, size_t max, int& out) {
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos - start < min) return false;
    out = v;
    return true;
}

// "%Y-%m-%d": a year of one to four digits, a month and a day of one or two
// digits, and nothing else; the date must exist.
std::optional<sys_days> parse_ymd(std::string_view s) {
    size_t pos = 0;
    int y = 0, m = 0, d = 0;
    if (!read_digits(s, pos, 1, 4, y)) return std::nullopt;
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 1, 2, m)) return std::nullopt;
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 1, 2, d)) return std::nullopt;
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                       std::chrono::day{static_cast<unsigned>(d)}};
    // Without this test 2023-02-29 would silently convert to 1 March.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

sys_days first_of_next_month(sys_days d) {
    year_month_day ymd{d};
    // Adding to a year_month carries December into January of the next year and avoids dates such
    // as 31 February.
    auto next = std::chrono::year_month{ymd.year(), ymd.month()} + std::chrono::months{1};
    return sys_days{next / std::chrono::day{1}};
}

}  // namespace

Result<int64_t> commerce_offset_minutes(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(const int64_t v, get_setting_i64(conn, commerce_id, "fuseau_minutes", 0));
    // The clamp happens only here; the functions below use the offset they are given as it is.
    return std::clamp<int64_t>(v, -kMaxOffsetMinutes, kMaxOffsetMinutes);
}

std::string today_local(int64_t offset_minutes) {
    return format_ymd(local_today(offset_minutes));
}

std::string current_month_local(int64_t offset_minutes) {
    return format_ymd(local_today(offset_minutes)).substr(0, 7);
}

// The sign of n counts: from 30 May, 3 gives 2 June and -3 gives 27 May.
std::string date_days_ago(int64_t offset_minutes, int64_t n) {
    return format_ymd(local_today(offset_minutes) + days(n));
}

TimeBounds today_bounds_utc(int64_t offset_minutes) {
    sys_days today = local_today(offset_minutes);
    return bounds_of(today - days(1), today, offset_minutes);
}

TimeBounds period_bounds(std::string_view name, int64_t offset_minutes) {
    // The clock is read once and both bounds derive from that day, so midnight passing during the
    // call cannot split them.
    sys_days today = local_today(offset_minutes);
    sys_days tomorrow = today + days(1);
    if (name == "today") return bounds_of(today, tomorrow, offset_minutes);
    // Today is one of the seven days, hence six back: on 10 May the period runs from 4 May to the
    // end of 10 May.
    if (name == "7d") return bounds_of(today - days(6), tomorrow, offset_minutes);
    if (name == "month") {
        year_month_day ymd{today};
        sys_days first = sys_days{ymd.year() / ymd.month() / std::chrono::day{1}};
        return bounds_of(first, first_of_next_month(today), offset_minutes);
    }
    if (name == "year") {
        year_month_day ymd{today};
        sys_days first = sys_days{ymd.year() / std::chrono::January / std::chrono::day{1}};
        sys_days next =
            sys_days{(ymd.year() + std::chrono::years{1}) / std::chrono::January / std::chrono::day{1}};
        return bounds_of(first, next, offset_minutes);
    }
    // Also reached by "custom", which is why resolve_period handles that name before calling here.
    return bounds_of(today - days(29), tomorrow, offset_minutes);
}

std::optional<TimeBounds> custom_period_bounds(std::string_view from, std::string_view to,
                                               int64_t offset_minutes) {
    auto start = parse_ymd(from);
    auto last = parse_ymd(to);
    if (!start || !last) return std::nullopt;
    if (*last < *start) return std::nullopt;
    // The extra day makes the last day included, so equal dates give one full day.
    return bounds_of(*start, *last + days(1), offset_minutes);
}

std::optional<std::string> resolve_period(std::string_view column, std::string_view name,
                                          std::optional<std::string_view> from,
                                          std::optional<std::string_view> to, int64_t offset_minutes) {
    TimeBounds b;
    if (name == "custom") {
        if (!from || !to) return std::nullopt;
        auto custom = custom_period_bounds(*from, *to, offset_minutes);
        if (!custom) return std::nullopt;
        b = std::move(*custom);
    } else {
        b = period_bounds(name, offset_minutes);
    }
    std::string col(column);
    // The caller's dates enter the SQL only as bounds rewritten by format_rfc3339, while the
    // column is inserted as given.
    return col + " >= '" + b.first + "' AND " + col + " < '" + b.second + "'";
}

Result<std::optional<std::string>> parse_date_param(std::optional<std::string_view> text) {
    if (!text) return std::optional<std::string>{};
    std::string trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::optional<std::string>{};
    std::string_view date_part = trimmed;
    size_t cut = date_part.find_first_of("T ");
    // Only the part before the cut is parsed, so "2024-5-1T10:00" gives "2024-05-01".
    if (cut != std::string_view::npos) date_part = date_part.substr(0, cut);
    auto d = parse_ymd(date_part);
    if (!d) {
        return fail(
            CoreError::validation("Date invalide : « " + trimmed + " » (format attendu AAAA-MM-JJ)."));
    }
    return std::optional<std::string>(format_ymd(*d));
}

std::pair<int, int> current_month_number(int64_t offset_minutes) {
    sys_days today = local_today(offset_minutes);
    year_month_day ymd{today};
    sys_days first = sys_days{ymd.year() / ymd.month() / std::chrono::day{1}};
    int length = static_cast<int>((first_of_next_month(today) - first).count());
    return {static_cast<int>(static_cast<unsigned>(ymd.day())), std::max(length, 28)};
}

int64_t local_day_number(int64_t offset_minutes) {
    sys_days today = local_today(offset_minutes);
    // Today counts, so the result is at least 1: 30 May gives 2 and 31 May gives 1.
    return (first_of_next_month(today) - today).count();
}

}  // namespace tarveno

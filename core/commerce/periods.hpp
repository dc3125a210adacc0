// core/commerce/periods.hpp
// Local calendar dates of a commerce and the UTC bounds of its periods. A
// commerce's local time is UTC plus a fixed offset in minutes (the setting
// "fuseau_minutes", held between -840 and 840).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/db.hpp"

namespace tarveno {

inline constexpr int64_t kMaxOffsetMinutes = 840;

// Start (included) and end (excluded), each an RFC 3339 UTC text in whole
// seconds: "2024-04-30T23:00:00+00:00".
using TimeBounds = std::pair<std::string, std::string>;

// The commerce's offset: "fuseau_minutes" (0 when absent or unreadable),
// held between -840 and 840; a failed read is its error.
Result<int64_t> commerce_offset_minutes(db::Connection& conn, const std::string& commerce_id);

// "%Y-%m-%d" of local today.
std::string today_local(int64_t offset_minutes);
// "%Y-%m" of the local current month.
std::string current_month_local(int64_t offset_minutes);
// "%Y-%m-%d" of local today plus `days` (a positive number gives a later day).
std::string date_days_ago(int64_t offset_minutes, int64_t days);
// The local day before today: yesterday 00:00 to today 00:00.
TimeBounds today_bounds_utc(int64_t offset_minutes);
// "today", "7d", "month", "year"; any other name is the last 30 days.
TimeBounds period_bounds(std::string_view name, int64_t offset_minutes);
// The local days `from` through `to`, both included; none when either is not
// a "%Y-%m-%d" date or `to` is before `from`.
std::optional<TimeBounds> custom_period_bounds(std::string_view from, std::string_view to,
                                               int64_t offset_minutes);
// "<column> >= '<start>' AND <column> < '<end>'" for the period; "custom"
// takes `from` and `to` (none when either is missing or unusable). Callers
// pass fixed column expressions only.
std::optional<std::string> resolve_period(std::string_view column, std::string_view name,
                                          std::optional<std::string_view> from,
                                          std::optional<std::string_view> to, int64_t offset_minutes);
// None for no text or a blank one; the date part (before the first "T" or
// space) written again as "%Y-%m-%d"; a Validation error quoting the trimmed
// input when it is not a date.
[[nodiscard]] Result<std::optional<std::string>> parse_date_param(std::optional<std::string_view> text);
// The local day of the month and the number of days of the local month.
std::pair<int, int> current_month_number(int64_t offset_minutes);
// Days from local today (counted) to the first day of the next month.
int64_t local_day_number(int64_t offset_minutes);

}  // namespace tarveno

// core/reports/windows.hpp
// Report windows: the local days that a period name or a custom range
// covers, as the UTC instants of the local midnights that open and close it,
// and the monthly sales goal that applies to a month.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno::reports {

inline constexpr std::string_view kBadRangeText = "Plage de dates invalide.";

// Start (included) and end (excluded) of a window, each an RFC 3339 UTC text
// in whole seconds ("2025-03-09T23:00:00+00:00"). The report statements bind
// both as parameters and compare them with the stored UTC times.
struct ReportWindow {
    std::string start;
    std::string end;
};

// The window of a period name: "today", "7d", "month", "year", "custom"
// (from `from` to `to`, both "%Y-%m-%d" dates of exactly ten characters,
// `to` not before `from`); every other name is the last 30 local days. A
// custom range that cannot be used is the validation error "Plage de dates
// invalide.".
[[nodiscard]] Result<ReportWindow> parse_report_range(std::string_view periode,
                                                      const std::optional<std::string>& from,
                                                      const std::optional<std::string>& to,
                                                      int64_t offset_minutes);

// The cash sessions report's window: never refused. A custom range that is
// not two well-shaped dates, that names no real date or whose `to` comes
// before its `from`, becomes the last 30 local days.
ReportWindow lenient_report_window(std::string_view periode, const std::optional<std::string>& from,
                                   const std::optional<std::string>& to, int64_t offset_minutes);

// True for exactly ten bytes "DDDD-DD-DD" (D a digit).
bool is_date_shaped(std::string_view text);

// The goal of a month ("%Y-%m"): the goal stored for that month, else the
// latest earlier month's goal, else the standing goal, else 0. A failed read
// is its error.
Result<double> load_month_goals(db::Connection& conn, const std::string& commerce_id, std::string_view month);

// A goal value: a decimal floating number with an optional sign, or inf,
// infinity, nan in any letter case; nothing around it.
std::optional<double> parse_goal_value(std::string_view text);

}  // namespace tarveno::reports

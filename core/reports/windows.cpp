/*
 * Turns a period name or a custom date pair into the start and end instants of a report window,
 * and finds the sales goal of a month. Both window functions leave the calendar work to
 * core/commerce/periods and differ only on a custom range they cannot use: parse_report_range
 * fails, lenient_report_window falls back to 30 days. The goal lookup tries up to three settings
 * keys in turn and passes each stored text through parse_goal_value.
 */
#include "core/reports/windows.hpp"

#include <cmath>
#include <cstdlib>

#include "core/commerce/periods.hpp"
#include "core/reports/rows.hpp"

namespace tarveno::reports {

namespace {

ReportWindow window_of(TimeBounds bounds) {
    return ReportWindow{std::move(bounds.first), std::move(bounds.second)};
}

// Folds only A to Z of the text, so lower_word must already be in lower case or it cannot match.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace

// Checks the shape alone: "2025-99-99" passes, which is why both callers still test the result of
// custom_period_bounds.
bool is_date_shaped(std::string_view text) {
    if (text.size() != 10) return false;
    for (size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

Result<ReportWindow> parse_report_range(std::string_view periode, const std::optional<std::string>& from,
                                        const std::optional<std::string>& to, int64_t offset_minutes) {
    if (periode != "custom") return window_of(period_bounds(periode, offset_minutes));
    if (!from || !to || !is_date_shaped(*from) || !is_date_shaped(*to)) {
        return fail(CoreError::validation(std::string(kBadRangeText)));
    }
    auto bounds = custom_period_bounds(*from, *to, offset_minutes);
    if (!bounds) return fail(CoreError::validation(std::string(kBadRangeText)));
    return window_of(std::move(*bounds));
}

ReportWindow lenient_report_window(std::string_view periode, const std::optional<std::string>& from,
                                   const std::optional<std::string>& to, int64_t offset_minutes) {
    if (periode == "custom" && from && to && is_date_shaped(*from) && is_date_shaped(*to)) {
        if (auto bounds = custom_period_bounds(*from, *to, offset_minutes))
            return window_of(std::move(*bounds));
    }
    // Reached with "custom" only when the range above gave no bounds.
    if (periode == "custom") return window_of(period_bounds("30d", offset_minutes));
    return window_of(period_bounds(periode, offset_minutes));
}

std::optional<double> parse_goal_value(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -INFINITY : INFINITY;
    }
    if (equals_ignoring_case(body, "nan")) return NAN;
    // Digits with an optional fraction and exponent: no blank, no comma, no
    // hexadecimal form.
    for (char c : body) {
        bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    // The sign was already taken off, and strtod would accept a second one, so "+-5" has to be
    // refused here.
    if (body.front() == '+' || body.front() == '-') return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    std::string copy(body);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // A partial read is no number: "1.2.3" stops before ".3" and "e5" converts nothing, so both
    // give none, while "-2.5e3" gives -2500.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return negative ? -value : value;
}

Result<double> load_month_goals(db::Connection& conn, const std::string& commerce_id, std::string_view month) {
    std::string key = "dashboard_month_goal_" + std::string(month);
    // None stands for a missing row, a value not stored as text or a text that does not parse, and
    // sends the search to the next key. A failed step ends it as an error.
    auto read_goal = [&](std::string_view sql, bool with_key) -> Result<std::optional<double>> {
        db::Stmt st = conn.prepare(sql);
        st.bind(1, commerce_id);
        if (with_key) st.bind(2, key);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return std::nullopt;
        auto text = text_col(st, 0);
        if (!text) return std::nullopt;
        return parse_goal_value(*text);
    };
    TV_TRY_ASSIGN(auto v, read_goal("SELECT value FROM settings WHERE commerce_id=?1 AND key=?2", true));
    // Tests presence, not the number: a stored goal of 0 is returned and stops the search.
    if (v) return *v;
    // The escaped underscores match literally, and the last one keeps the standing goal's key out.
    // Keys ending in "%Y-%m" sort as text in month order, so for "2025-03" a goal of "2024-11" is
    // found but one of "2025-04" is not.
    TV_TRY_ASSIGN(v, read_goal("SELECT value FROM settings WHERE commerce_id=?1 AND key LIKE "
                               "'dashboard\\_month\\_goal\\_%' ESCAPE '\\' AND key <= ?2 ORDER BY key DESC LIMIT 1",
                               true));
    if (v) {
        return *v;
    }
    TV_TRY_ASSIGN(v, read_goal("SELECT value FROM settings WHERE commerce_id=?1 AND key='dashboard_month_goal'",
                               false));
    if (v) {
        return *v;
    }
    return 0.0;
}

}  // namespace tarveno::reports

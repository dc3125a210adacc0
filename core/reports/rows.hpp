// core/reports/rows.hpp
// Lenient reading of report and alert rows: a column of the wrong storage
// class (NULL included) makes the row unreadable, and the caller skips it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/db.hpp"

namespace tarveno::reports {

// Text of a TEXT column; none for any other storage class.
inline std::optional<std::string> text_col(const db::Stmt& st, int col) {
    if (st.type(col) != db::ColType::Text) return std::nullopt;
    return st.text(col);
}
// A number from an INTEGER or REAL column; none otherwise.
inline std::optional<double> number_col(const db::Stmt& st, int col) {
    db::ColType t = st.type(col);
    if (t != db::ColType::Integer && t != db::ColType::Float) return std::nullopt;
    return st.f64(col);
}
// An INTEGER column; none otherwise.
inline std::optional<int64_t> integer_col(const db::Stmt& st, int col) {
    if (st.type(col) != db::ColType::Integer) return std::nullopt;
    return st.i64(col);
}

// The first column of the first row of a single-value statement as a number
// (a NULL reads as none).
template <class... Args>
[[nodiscard]] Result<std::optional<double>> query_number(db::Connection& conn, std::string_view sql,
                                                         const Args&... args) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<double>{};
    return number_col(st, 0);
}

// The same, with 0 for an absent value.
template <class... Args>
[[nodiscard]] Result<double> sum_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    TV_TRY_ASSIGN(auto v, query_number(conn, sql, args...));
    return v.value_or(0.0);
}

// A count: the first column of the first row as an integer.
template <class... Args>
[[nodiscard]] Result<int64_t> count_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return int64_t{0};
    return st.opt_i64(0).value_or(0);
}

// Runs a statement and hands each row to `each`. A failure to prepare, bind
// or take any step is the error (never a shorter list). `each` skips the rows
// it cannot read.
template <class Each, class... Args>
[[nodiscard]] Status each_row(db::Connection& conn, std::string_view sql, Each each, const Args&... args) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    while (row) {
        each(st);
        TV_TRY_ASSIGN(row, st.step());
    }
    return {};
}

}  // namespace tarveno::reports

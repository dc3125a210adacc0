// server/views/frame.hpp
// The shared frame of the read views: parameter values, strict typed reading
// of a result row, and the loops that turn a statement's rows into JSON.
//
// Every reader runs fixed statement texts with bound values only. A column is
// read in one "reading" and any other storage class (or NULL where the
// reading is not optional, or text that is not UTF-8) fails the whole read:
// the caller answers the 500 with a support reference, never a partial list.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// One value bound to ?i: NULL, text or a 64-bit integer.
using Param = std::variant<std::nullptr_t, std::string, int64_t>;
using Params = std::vector<Param>;

// Optional text bound as NULL when absent.
Param opt_param(const std::optional<std::string>& value);
// Optional text bound as NULL when absent or empty (the list filters).
Param filter_param(const std::optional<std::string>& value);

// Read access to the current row of a stepped statement, one reading per call.
class Row {
  public:
    explicit Row(const db::Stmt& st) : st_(st) {}

    [[nodiscard]] Result<std::string> text(int col) const;
    [[nodiscard]] Result<std::optional<std::string>> opt_text(int col) const;
    // The same readings without a copy: the view is valid until the next step.
    [[nodiscard]] Result<std::string_view> text_view(int col) const;
    [[nodiscard]] Result<std::optional<std::string_view>> opt_text_view(int col) const;
    // A stored message (an error, a reason, a detail): text as above, but bytes
    // that are not UTF-8 are shown as U+FFFD instead of failing the view.
    [[nodiscard]] Result<std::string> message_text(int col) const;
    [[nodiscard]] Result<double> number(int col) const;
    [[nodiscard]] Result<std::optional<double>> opt_number(int col) const;
    [[nodiscard]] Result<int64_t> integer(int col) const;
    [[nodiscard]] Result<std::optional<int64_t>> opt_integer(int col) const;
    [[nodiscard]] Result<bool> flag(int col) const;
    [[nodiscard]] Result<int32_t> int32(int col) const;

  private:
    [[nodiscard]] Result<db::ColType> checked_type(int col) const;
    const db::Stmt& st_;
};

// JSON value of a number reading: a floating number, or null when not finite.
nlohmann::json json_float(double value);
nlohmann::json json_opt_float(const std::optional<double>& value);

// Prepares the statement and binds the values in order; the number of values
// must equal the statement's parameter count.
[[nodiscard]] Result<db::Stmt> prepare_bound(db::Connection& conn, std::string_view sql,
                                             const Params& params);

// Runs the statement and maps every row to one JSON value, in row order.
// The first error ends the read and nothing of the list is kept.
using RowMapper = std::function<Result<nlohmann::json>(const Row&)>;
[[nodiscard]] Result<nlohmann::json> read_rows(db::Connection& conn, std::string_view sql,
                                               const Params& params, const RowMapper& mapper);

// Runs the statement and writes every row as one value of a JSON array,
// in row order, with `write_row(const Row&, JsonWriter&) -> Status`. The
// first error ends the read; the caller drops what was written.
template <class WriteRow>
[[nodiscard]] Status write_rows(db::Connection& conn, std::string_view sql, const Params& params,
                                JsonWriter& w, WriteRow&& write_row) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, params));
    Row row(st);
    w.begin_array();
    while (true) {
        TV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        TV_TRY(write_row(row, w));
    }
    w.end_array();
    return {};
}

// Steps a bound statement once and maps its first row; no row gives the
// "Query returned no rows" database error.
[[nodiscard]] Result<nlohmann::json> read_first_row(db::Stmt& st, const RowMapper& mapper);

// The no-row error of the single-row readers.
CoreError no_rows_error();
// Whether an error is that no-row error (and not a failed reading).
bool is_no_rows_error(const CoreError& error);

// Paging of the sale and purchase lists (200 by default) and of the audit
// journal (100 by default): limit clamped to 1..1000, offset 0 or more.
int64_t clamp_limit(const std::optional<int64_t>& limit, int64_t default_limit);
int64_t clamp_offset(const std::optional<int64_t>& offset);

}  // namespace tarveno::read

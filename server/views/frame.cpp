/*
 * Runs SQL on SQLite and turns the result rows into typed values or JSON, passing failures back as
 * Result errors. prepare_bound compiles a statement and binds its values, read_rows or
 * read_first_row steps it, and a mapper reads the current row through Row. Row keeps a reference
 * to the statement, so one Row follows it from step to step and must not outlive it. The column
 * readers pass through checked_type before fetching a value, and the optional ones settle NULL
 * themselves before handing over to the strict reader.
 */
#include "server/views/frame.hpp"
#include "server/views/written.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

const char* type_name(db::ColType t) {
    switch (t) {
        case db::ColType::Integer:
            return "Integer";
        case db::ColType::Float:
            return "Real";
        case db::ColType::Text:
            return "Text";
        case db::ColType::Blob:
            return "Blob";
        case db::ColType::Null:
            return "Null";
    }
    return "?";
}

// `what` is the type that was found, not the one wanted: an Integer in column 3 named qty, read as
// text, gives "Invalid column type Integer at index: 3, name: qty".
CoreError reading_error(const db::Stmt& st, int col, std::string_view what) {
    return CoreError::database(SQLITE_MISMATCH, "Invalid column type " + std::string(what) + " at index: " +
                                                    std::to_string(col) + ", name: " + st.column_name(col));
}

}  // namespace

// An empty string is kept as text here, which SQL does not treat as NULL; filter_param folds the
// two together.
Param opt_param(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

Param filter_param(const std::optional<std::string>& value) {
    if (!value || value->empty()) return nullptr;
    return *value;
}

// ---------------------------------------------------------------- Row

Result<db::ColType> Row::checked_type(int col) const {
    // SQLite leaves the result of reading a column outside the row undefined, so the index is
    // checked before the type is asked for. With 5 columns, 0 to 4 pass.
    if (col < 0 || col >= st_.column_count())
        return fail(CoreError::database(SQLITE_RANGE, "Invalid column index: " + std::to_string(col)));
    return st_.type(col);
}

Result<std::string> Row::text(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t != db::ColType::Text) return fail(reading_error(st_, col, type_name(t)));
    std::string s = st_.text(col);
    if (!is_valid_utf8(s)) return fail(reading_error(st_, col, "Text (invalid UTF-8)"));
    return s;
}

Result<std::string> Row::message_text(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t != db::ColType::Text) return fail(reading_error(st_, col, type_name(t)));
    std::string s = st_.text(col);
    // Only the encoding is forgiven; NULL, a number or a blob has already failed above.
    if (!is_valid_utf8(s)) return utf8_lossy(s);
    return s;
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    // NULL is settled here because text() would reject it. An empty string goes on and comes back
    // as an optional holding "", so the two stay distinct.
    if (t == db::ColType::Null) return std::optional<std::string>{};
    TV_TRY_ASSIGN(std::string s, text(col));
    return std::optional<std::string>(std::move(s));
}

Result<std::string_view> Row::text_view(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t != db::ColType::Text) return fail(reading_error(st_, col, type_name(t)));
    // The pointer is fetched before the length, since sqlite3_column_text may convert the value
    // and sqlite3_column_bytes then gives the size of that UTF-8 form. The explicit length also
    // keeps embedded NUL bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st_.raw(), col));
    std::string_view s(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st_.raw(), col)));
    if (!is_valid_utf8(s)) return fail(reading_error(st_, col, "Text (invalid UTF-8)"));
    return s;
}

Result<std::optional<std::string_view>> Row::opt_text_view(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t == db::ColType::Null) return std::optional<std::string_view>{};
    TV_TRY_ASSIGN(std::string_view s, text_view(col));
    return std::optional<std::string_view>(s);
}

Result<double> Row::number(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t == db::ColType::Float) return st_.f64(col);
    // SQLite can store a whole number as Integer, so a stored 3 is accepted and read as 3.0.
    if (t == db::ColType::Integer) return static_cast<double>(st_.i64(col));
    return fail(reading_error(st_, col, type_name(t)));
}

Result<std::optional<double>> Row::opt_number(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t == db::ColType::Null) return std::optional<double>{};
    TV_TRY_ASSIGN(double v, number(col));
    return std::optional<double>(v);
}

Result<int64_t> Row::integer(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t != db::ColType::Integer) return fail(reading_error(st_, col, type_name(t)));
    return st_.i64(col);
}

Result<std::optional<int64_t>> Row::opt_integer(int col) const {
    TV_TRY_ASSIGN(auto t, checked_type(col));
    if (t == db::ColType::Null) return std::optional<int64_t>{};
    TV_TRY_ASSIGN(int64_t v, integer(col));
    return std::optional<int64_t>(v);
}

Result<bool> Row::flag(int col) const {
    // Every nonzero integer counts as true, 2 and -1 included; NULL fails inside integer().
    TV_TRY_ASSIGN(int64_t v, integer(col));
    return v != 0;
}

Result<int32_t> Row::int32(int col) const {
    TV_TRY_ASSIGN(int64_t v, integer(col));
    // The comparison is done on 64 bits, before the cast, so 2147483648 becomes an error instead
    // of a wrong 32-bit value.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return fail(CoreError::database(
            SQLITE_RANGE, "Integer " + std::to_string(v) + " out of range at index: " + std::to_string(col)));
    return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- JSON values

nlohmann::json json_float(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

nlohmann::json json_opt_float(const std::optional<double>& value) {
    if (!value) return nullptr;
    return json_float(*value);
}

// ---------------------------------------------------------------- statements

CoreError no_rows_error() {
    return CoreError::database(SQLITE_DONE, "Query returned no rows");
}

bool is_no_rows_error(const CoreError& error) {
    // The code and the wording must both match no_rows_error(), so a change to its message has to
    // be made here too.
    return error.kind == ErrorKind::Database && error.sqlite_code == SQLITE_DONE &&
           error.text == "Query returned no rows";
}

Result<db::Stmt> prepare_bound(db::Connection& conn, std::string_view sql, const Params& params) {
    db::Stmt st = conn.prepare(sql);
    if (!st.raw()) {
        // The preparation error is kept by the statement and reported by step().
        TV_TRY(st.step());
        // Reached when step() reports no error although nothing was prepared, so the caller still
        // gets a failure rather than an unusable statement.
        return fail(CoreError::database(SQLITE_MISUSE, "requête non préparée"));
    }
    // SQLite returns the largest parameter index, not the number of uses: a text that mentions ?1
    // twice and ?2 once needs two values.
    int expected = sqlite3_bind_parameter_count(st.raw());
    if (static_cast<size_t>(expected) != params.size())
        return fail(CoreError::database(SQLITE_RANGE, "Wrong number of parameters passed to query. Got " +
                                                          std::to_string(params.size()) + ", needed " +
                                                          std::to_string(expected)));
    // SQLite numbers parameters from 1, so the first value goes to ?1. The visit picks the bind
    // overload from the type each value holds.
    int i = 1;
    for (const Param& p : params) {
        std::visit([&](const auto& v) { st.bind(i, v); }, p);
        ++i;
    }
    if (!st.ok()) {
        TV_TRY(st.step());
    }
    return st;
}

Result<nlohmann::json> read_rows(db::Connection& conn, std::string_view sql, const Params& params,
                                 const RowMapper& mapper) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, params));
    nlohmann::json list = nlohmann::json::array();
    Row row(st);
    while (true) {
        TV_TRY_ASSIGN(bool more, st.step());
        // A query without rows ends here at once and gives an empty array, whereas read_first_row
        // treats it as an error.
        if (!more) break;
        TV_TRY_ASSIGN(nlohmann::json value, mapper(row));
        list.push_back(std::move(value));
    }
    return list;
}

Result<nlohmann::json> read_first_row(db::Stmt& st, const RowMapper& mapper) {
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(no_rows_error());
    return mapper(Row(st));
}

Result<json> parse_written(const std::string& text) {
    // With exceptions off, malformed text yields a discarded value, which is turned into a
    // database error below.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(CoreError::database(SQLITE_INTERNAL, "réponse JSON illisible"));
    return value;
}

int64_t clamp_limit(const std::optional<int64_t>& limit, int64_t default_limit) {
    // The default is returned unclamped, so it should already lie within the range. Given limits
    // are pulled in: 0 becomes 1 and 5000 becomes 1000.
    if (!limit) return default_limit;
    if (*limit < 1) return 1;
    if (*limit > 1000) return 1000;
    return *limit;
}

int64_t clamp_offset(const std::optional<int64_t>& offset) {
    if (!offset || *offset <= 0) return 0;
    return *offset;
}

}  // namespace tarveno::read

/*
 * Reads single SQLite rows into typed values and reports what goes wrong as database errors. A
 * read binds its text parameters, steps to the first row, then takes the columns from left to
 * right through a RowCursor. The cursor's readers share one position and one error, so a record
 * can be filled without checks in between and ok() asked once at the end; until then an empty
 * value may stand for a failure.
 */
#include "core/sync/snapshot.hpp"

#include <sqlite3.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "core/base/text.hpp"

namespace tarveno::sync {

namespace {

const char* class_name(db::ColType t) {
    switch (t) {
        case db::ColType::Integer:
            return "INTEGER";
        case db::ColType::Float:
            return "REAL";
        case db::ColType::Text:
            return "TEXT";
        case db::ColType::Blob:
            return "BLOB";
        case db::ColType::Null:
            return "NULL";
    }
    return "?";
}

}  // namespace

CoreError column_type_error(const db::Stmt& st, int col, db::ColType found) {
    return CoreError::database(SQLITE_MISMATCH, "type de colonne invalide : index " + std::to_string(col) +
                                                    ", colonne " + st.column_name(col) + ", valeur " +
                                                    class_name(found));
}

CoreError column_conversion_error(int col, db::ColType found) {
    return CoreError::database(SQLITE_MISMATCH, "conversion impossible : index " + std::to_string(col) +
                                                    ", valeur " + class_name(found) + " (UTF-8 invalide)");
}

namespace {

// Reset after a read; a failure of the reset itself changes nothing.
void reset(db::Stmt& st) {
    if (st.raw()) sqlite3_reset(st.raw());
}

// Runs one snapshot read: binds, steps to the first row, fills the record
// with `fill` and resets the statement whatever happens.
template <class Record, class Fill>
[[nodiscard]] Result<Record> read_one(db::Stmt& st, std::initializer_list<std::string_view> params,
                                      Fill fill) {
    // An early return needs no reset here: a wrong parameter count is found before any step, and
    // step_first_row resets the statement on its own failures.
    TV_TRY(step_to_first_row(st, params));
    RowCursor row(st);
    Record rec;
    fill(row, rec);
    // Comes after `fill`, which needs the statement still on its row; the record and the cursor's
    // error own their values and outlive the reset.
    reset(st);
    if (!row.ok()) return fail(*row.error());
    return rec;
}

}  // namespace

CoreError no_row_error() {
    return CoreError::database(kNoRowCode, "aucune ligne retournée par la requête");
}

bool is_no_row_error(const CoreError& e) {
    return e.kind == ErrorKind::Database && e.sqlite_code == kNoRowCode;
}

Status bind_text_params(db::Stmt& st, std::initializer_list<std::string_view> values) {
    if (!st.raw()) {
        // A statement that failed to prepare reports its error at the first step.
        auto r = st.step();
        if (!r) return fail(std::move(r).error());
        return fail(CoreError::database(SQLITE_MISUSE, "requête non préparée"));
    }
    // SQLite gives the highest parameter number, not the number of uses: a query with ?1 written
    // twice expects one value.
    int expected = sqlite3_bind_parameter_count(st.raw());
    if (expected != static_cast<int>(values.size())) {
        return fail(CoreError::database(
            SQLITE_RANGE, "nombre de paramètres invalide : " + std::to_string(values.size()) + " donné(s), " +
                              std::to_string(expected) + " attendu(s)"));
    }
    int i = 1;
    for (std::string_view v : values) st.bind(i++, v);
    return {};
}

Status step_to_first_row(db::Stmt& st, std::initializer_list<std::string_view> params) {
    TV_TRY(bind_text_params(st, params));
    return step_first_row(st);
}

// On success the statement is left on its row, and the caller has to reset it once the columns are
// read.
Status step_first_row(db::Stmt& st) {
    auto has_row = st.step();
    if (!has_row) {
        reset(st);
        return fail(std::move(has_row).error());
    }
    if (!*has_row) {
        reset(st);
        return fail(no_row_error());
    }
    return {};
}

// ------------------------------------------------------------------ RowCursor

bool RowCursor::usable() {
    return !error_.has_value();
}

std::string RowCursor::text() {
    if (!usable()) return {};
    int col = col_++;
    // The class is asked before the value, because SQLite converts on read: an INTEGER 12 would
    // otherwise pass as the text 12.
    db::ColType t = st_.type(col);
    if (t != db::ColType::Text) {
        error_ = column_type_error(st_, col, t);
        return {};
    }
    std::string s = st_.text(col);
    if (!is_valid_utf8(s)) {
        error_ = column_conversion_error(col, t);
        return {};
    }
    return s;
}

std::optional<std::string> RowCursor::opt_text() {
    if (!usable()) return std::nullopt;
    // Looks at the column without consuming it. NULL is stepped over here; anything else is left
    // to text(), which advances by itself, so the position moves by one either way.
    if (st_.type(col_) == db::ColType::Null) {
        ++col_;
        return std::nullopt;
    }
    std::string s = text();
    // Tells a failed read from a genuine empty string, as text() returns an empty one for both.
    if (!usable()) return std::nullopt;
    return s;
}

std::optional<std::string> RowCursor::opt_lossy_text() {
    if (!usable()) return std::nullopt;
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t == db::ColType::Null) return std::nullopt;
    if (t != db::ColType::Text) {
        error_ = column_type_error(st_, col, t);
        return std::nullopt;
    }
    std::string s = st_.text(col);
    if (!is_valid_utf8(s)) return utf8_lossy(s);
    return s;
}

double RowCursor::number() {
    if (!usable()) return 0;
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t == db::ColType::Float) return st_.f64(col);
    if (t == db::ColType::Integer) return static_cast<double>(st_.i64(col));
    error_ = column_type_error(st_, col, t);
    return 0;
}

std::optional<double> RowCursor::opt_number() {
    if (!usable()) return std::nullopt;
    if (st_.type(col_) == db::ColType::Null) {
        ++col_;
        return std::nullopt;
    }
    double v = number();
    if (!usable()) return std::nullopt;
    return v;
}

int64_t RowCursor::integer() {
    if (!usable()) return 0;
    int col = col_++;
    db::ColType t = st_.type(col);
    // A REAL is refused even when whole: 3.0 is an error here, while number() takes 3 and 3.0
    // alike.
    if (t == db::ColType::Integer) return st_.i64(col);
    error_ = column_type_error(st_, col, t);
    return 0;
}

Result<std::string> query_last_sync_at(db::Stmt& st, std::string_view commerce_id) {
    struct Rec {
        std::string last_sync_at;
    };
    // A commerce without a heartbeat row gives the no-row error, which is_no_row_error recognises;
    // a NULL time gives a column type error instead.
    TV_TRY_ASSIGN(Rec rec,
                  read_one<Rec>(st, {commerce_id}, [](RowCursor& r, Rec& s) { s.last_sync_at = r.text(); }));
    return std::move(rec.last_sync_at);
}

}  // namespace tarveno::sync

// core/sync/snapshot.hpp
// Typed reads of single rows of the synchronisation tables: the text
// parameters of a statement, its first row, and a cursor that reads the row's
// columns in order. The captures read their rows through their column lists
// (core/sync/columns), with the same read kinds and errors.
//
// Read kinds: text (TEXT holding valid UTF-8), optional text (the same, or
// NULL), number (REAL, or INTEGER taken as its double), optional number (the
// same, or NULL) and integer (INTEGER only). NULL where a value is required, or
// any other storage class, fails the read with a database error that names the
// column's index, its name and the class found; text that is not valid UTF-8
// fails as a conversion error. A statement with no row gives the "no row"
// database error. Every error is the database kind of CoreError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// SQLite result code carried by the "no row" error (a finished statement).
inline constexpr int kNoRowCode = 101;  // SQLITE_DONE

CoreError no_row_error();
bool is_no_row_error(const CoreError& e);

// Binds the texts to ?1, ?2, … after checking that the statement declares
// exactly that many parameters (otherwise the parameter-count error, before
// anything is bound).
[[nodiscard]] Status bind_text_params(db::Stmt& st, std::initializer_list<std::string_view> values);

// Reads the columns of the current row in order. The first failing column is
// kept as the error; later reads return empty values without touching the row.
class RowCursor {
  public:
    explicit RowCursor(const db::Stmt& st) : st_(st) {}

    std::string text();
    std::optional<std::string> opt_text();
    // Text whose bytes that are not UTF-8 are replaced by U+FFFD instead of
    // failing the row (texts written by older versions).
    std::optional<std::string> opt_lossy_text();
    double number();
    std::optional<double> opt_number();
    int64_t integer();

    bool ok() const { return !error_.has_value(); }
    const std::optional<CoreError>& error() const { return error_; }

  private:
    bool usable();
    const db::Stmt& st_;
    int col_ = 0;
    std::optional<CoreError> error_;
};

// Binds the parameters and steps to the first row. A statement that finishes
// without a row is reset and gives the "no row" error.
[[nodiscard]] Status step_to_first_row(db::Stmt& st, std::initializer_list<std::string_view> params);
// The same on a statement already bound.
[[nodiscard]] Status step_first_row(db::Stmt& st);

// The read errors: a storage class that the read kind refuses ("type de
// colonne invalide : index <i>, colonne <name>, valeur <class>") and text that
// is not UTF-8 ("conversion impossible : …").
CoreError column_type_error(const db::Stmt& st, int col, db::ColType found);
CoreError column_conversion_error(int col, db::ColType found);

// The time of a commerce's last successful synchronisation exchange, from
// "SELECT last_sync_at FROM sync_heartbeat WHERE commerce_id=?1".
[[nodiscard]] Result<std::string> query_last_sync_at(db::Stmt& st, std::string_view commerce_id);

}  // namespace tarveno::sync

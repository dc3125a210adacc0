// core/sync/columns.hpp
// A synchronised row described once: the list of its payload keys, each with
// its table column and its read kind, from which the capture's SELECT and
// payload and the applier's reads, INSERT and UPDATE are all made.
//
// Capture: the row's SELECT lists the selected entries in list order (so a
// read failure names the same index as the list), each value goes into the
// payload under its key in its kind: text (TEXT holding valid UTF-8),
// optional text (the same, or NULL as null), number (REAL, or INTEGER taken
// as its double, a non-finite one written null), optional number (the same,
// or NULL) and integer (INTEGER only). NULL where a value is required, or any
// other storage class, fails the read with the database error that names the
// column's index, its name and the class found; text that is not UTF-8 fails
// as a conversion error; no row gives the "no row" error (core/sync/snapshot).
// Child lists are read the same way, one JSON object per child row.
//
// Apply: each entry binds the payload's value of its key in its kind: text or
// the entry's fallback ("" unless told) when absent, text or NULL, a number or the entry's fallback, a number
// or NULL, an integer that fits 64 bits or the entry's fallback. The SQL texts are built once per list
// (static strings of their users), so the connection's statement cache keeps one prepared statement for each.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

class RowShape;

// How a value is read from its column and from a payload.
enum class Kind { Text, OptText, Number, OptNumber, Integer, Rows };

// What an entry takes part in; an entry is in every part unless told.
enum Use : unsigned {
    kCaptured = 1,  // selected and written to the payload
    kInserted = 2,  // bound by the applier's INSERT
    kUpdated = 4,   // bound by the applier's UPDATE
    kEverywhere = kCaptured | kInserted | kUpdated,
};

struct Column {
    const char* key = nullptr;
    // The table column; none for a key whose value the capture's caller
    // supplies (the row's id, a time read before an edit) and for child lists.
    const char* column = nullptr;
    Kind kind = Kind::Text;
    unsigned use = kEverywhere;
    // The value that a pulled record without the key (or with a value of
    // another type) gives a number or integer entry, and a text entry.
    double fallback = 0;
    const char* text_fallback = "";
    // The SELECT expression, when it is not the column itself.
    const char* select = nullptr;
    // The child rows of a Rows entry.
    const RowShape* rows = nullptr;

    constexpr Column from(const char* table_column) const {
        Column c = *this;
        c.column = table_column;
        return c;
    }
    constexpr Column selected_as(const char* expression) const {
        Column c = *this;
        c.select = expression;
        return c;
    }
    constexpr Column missing(double value) const {
        Column c = *this;
        c.fallback = value;
        return c;
    }
    constexpr Column missing(const char* value) const {
        Column c = *this;
        c.text_fallback = value;
        return c;
    }
    constexpr Column only(unsigned parts) const {
        Column c = *this;
        c.use = parts;
        return c;
    }
    constexpr bool in(unsigned part) const { return (use & part) != 0; }
    // Whether the capture reads it from the row.
    constexpr bool selected() const { return column != nullptr && in(kCaptured); }
};

// Entries whose key is also their column.
constexpr Column text(const char* key) {
    return {.key = key, .column = key, .kind = Kind::Text};
}
constexpr Column opt_text(const char* key) {
    return {.key = key, .column = key, .kind = Kind::OptText};
}
constexpr Column number(const char* key) {
    return {.key = key, .column = key, .kind = Kind::Number};
}
constexpr Column opt_number(const char* key) {
    return {.key = key, .column = key, .kind = Kind::OptNumber};
}
constexpr Column integer(const char* key) {
    return {.key = key, .column = key, .kind = Kind::Integer};
}
// A key that the capture's caller supplies (never selected nor bound).
constexpr Column supplied(const char* key, Kind kind = Kind::Text) {
    return {.key = key, .column = nullptr, .kind = kind, .use = kCaptured};
}
// A list of child rows under `key`.
constexpr Column child_rows(const char* key, const RowShape& rows) {
    return {.key = key, .column = nullptr, .kind = Kind::Rows, .use = kCaptured, .rows = &rows};
}

// One synchronised row: its table, the condition that selects it (its
// parameters bound as texts, in order) and its entries.
class RowShape {
  public:
    RowShape(std::string_view table, std::string_view where, std::initializer_list<Column> columns);

    const std::string& table() const { return table_; }
    // The condition that selects the row ("id=?1 AND commerce_id=?2", …).
    const std::string& where() const { return where_; }
    std::span<const Column> columns() const { return columns_; }
    const Column* find(std::string_view key) const;
    // "SELECT <selected entries> FROM <table> WHERE <where>".
    const std::string& select_sql() const { return select_sql_; }

  private:
    std::string table_;
    std::string where_;
    std::vector<Column> columns_;
    std::string select_sql_;
};

// ------------------------------------------------------------------ capture

// The selected entries of the one row that `params` names, as a payload
// object (the supplied keys and child lists are the caller's to add).
[[nodiscard]] Result<nlohmann::json> capture_fields(db::Connection& conn, const RowShape& shape,
                                                    std::initializer_list<std::string_view> params);

// Every child row that `parent_id` (?1) names, one object each, in the order
// the rows come; the first row that cannot be read fails the whole list.
[[nodiscard]] Result<nlohmann::json> capture_children(db::Connection& conn, const RowShape& shape,
                                                      std::string_view parent_id);

// capture_fields, then each child list of the row, read with `row_id` as ?1.
[[nodiscard]] Result<nlohmann::json> capture_row(db::Connection& conn, const RowShape& shape,
                                                 std::initializer_list<std::string_view> params,
                                                 std::string_view row_id);

// The same reads on a statement already bound (tests feed literal rows).
[[nodiscard]] Result<nlohmann::json> read_fields(db::Stmt& st, const RowShape& shape);
[[nodiscard]] Result<nlohmann::json> read_children(db::Stmt& st, const RowShape& shape);

// The payload member of `key` in a record built from the values written
// rather than read from its row; the key is an entry of the list (checked in
// builds with assertions), so that the record and its applier cannot drift.
nlohmann::json& field(nlohmann::json& obj, const RowShape& shape, const char* key);

// ------------------------------------------------------------------ apply

// "INSERT INTO <table> (<leading>, <entries in `part`>) VALUES (?1, ?2, …)
// <tail>": the leading columns take ?1…?n, the entries follow.
std::string insert_sql(const RowShape& shape, std::initializer_list<std::string_view> leading, unsigned part,
                       std::string_view tail);
// "UPDATE <table> SET <leading>=?n+1…, <entries in `part`>=… WHERE <where>":
// the condition's parameters ?1…?n and the leading columns are the caller's.
std::string update_sql(const RowShape& shape, unsigned part, std::string_view where, int where_params,
                       std::initializer_list<std::string_view> leading = {});

// Binds the payload's value of each entry in `part` to ?first, ?first+1, …;
// gives the index after the last one bound.
int bind_fields(db::Stmt& st, int first, const RowShape& shape, unsigned part, const nlohmann::json& payload);

// The number of entries in `part` (the parameters bind_fields binds).
int count_fields(const RowShape& shape, unsigned part);

// The values that bind_fields binds for the payload, by entry key (null for
// NULL): the row an applier writes from a record, its defaults for missing
// keys included, for a check that judges the record before it is applied.
[[nodiscard]] Result<nlohmann::json> bound_fields(db::Connection& conn, const RowShape& shape, unsigned part,
                                                  const nlohmann::json& payload);

// The two statements most appliers run: a new row of the commerce ("INSERT
// … (id, commerce_id, <inserted entries>) … ON CONFLICT(id) DO NOTHING") and
// the update of the commerce's row ("UPDATE … SET <updated entries> WHERE
// id=?1 AND commerce_id=?2").
std::string insert_new_row_sql(const RowShape& shape);
std::string update_row_sql(const RowShape& shape);

// Runs `sql` with the leading values bound to ?1, ?2, … and the payload's
// entries in `part` after them.
template <class... Leading>
[[nodiscard]] Status write_fields(db::Connection& conn, const std::string& sql, const RowShape& shape,
                                  unsigned part, const nlohmann::json& payload, const Leading&... leading) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(leading...);
    bind_fields(st, static_cast<int>(sizeof...(Leading)) + 1, shape, part, payload);
    return st.run();
}

}  // namespace tarveno::sync

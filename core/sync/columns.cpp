/*
 * Turns one list of column entries into the SQL texts, the JSON read from a row and the values
 * bound from a payload. Nothing links a value to its column except position, so the functions that
 * build a statement and those that read or bind it walk the list in the same order with the same
 * filter. Reading filters on selected entries; writing filters on entries that have a column and
 * belong to the requested part. A change to one filter or order must be made in its counterpart
 * too, or values land in the wrong columns without an SQL error.
 */
#include "core/sync/columns.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cassert>

#include "core/base/text.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {

// Reset after a read; a failure of the reset itself changes nothing.
void reset(db::Stmt& st) {
    // The return value is ignored because sqlite3_reset repeats the error of the last step, which
    // that step has already reported.
    if (st.raw()) sqlite3_reset(st.raw());
}

// Reads one column of the current row in `kind` and returns its JSON value.
[[nodiscard]] Result<nlohmann::json> column_json(const db::Stmt& st, int col, Kind kind) {
    db::ColType t = st.type(col);
    bool optional = kind == Kind::OptText || kind == Kind::OptNumber;
    if (t == db::ColType::Null) {
        if (optional) return nlohmann::json(nullptr);
        return fail(column_type_error(st, col, t));
    }
    switch (kind) {
        case Kind::Text:
        case Kind::OptText: {
            if (t != db::ColType::Text) return fail(column_type_error(st, col, t));
            std::string s = st.text(col);
            // The JSON library throws by default when it serialises text that is not UTF-8, so
            // such text becomes an ordinary error here, at the column that holds it.
            if (!is_valid_utf8(s)) return fail(column_conversion_error(col, t));
            return nlohmann::json(std::move(s));
        }
        case Kind::Number:
        case Kind::OptNumber:
            if (t == db::ColType::Float) return nlohmann::json(st.f64(col));
            // SQLite may hold a whole number as INTEGER, and the conversion keeps the payload's
            // type the same either way: 5 becomes 5.0. Beyond 2^53 the double may no longer be
            // exact.
            if (t == db::ColType::Integer) return nlohmann::json(static_cast<double>(st.i64(col)));
            return fail(column_type_error(st, col, t));
        case Kind::Integer:
            if (t != db::ColType::Integer) return fail(column_type_error(st, col, t));
            return nlohmann::json(st.i64(col));
        // Child lists have no value in the row itself, so an entry of this kind ends in the error
        // below.
        case Kind::Rows:
            break;
    }
    return fail(column_type_error(st, col, t));
}

// The selected entries of the current row, as one object.
[[nodiscard]] Result<nlohmann::json> row_json(const db::Stmt& st, const RowShape& shape) {
    nlohmann::json obj = nlohmann::json::object();
    int col = 0;
    for (const Column& c : shape.columns()) {
        if (!c.selected()) continue;
        // The index advances only for selected entries, in step with the SELECT list; a skipped
        // entry takes no position.
        TV_TRY_ASSIGN(nlohmann::json value, column_json(st, col++, c.kind));
        obj[c.key] = std::move(value);
    }
    return obj;
}

// At least one entry must be selected, or the text is not valid SQL. A text entry name, a supplied
// id and a number entry total on table t give SELECT name, total FROM t WHERE and the condition.
std::string build_select(const RowShape& shape, std::string_view where) {
    std::string sql = "SELECT ";
    bool first = true;
    for (const Column& c : shape.columns()) {
        if (!c.selected()) continue;
        if (!first) sql += ", ";
        first = false;
        sql += c.select ? c.select : c.column;
    }
    sql.append(" FROM ").append(shape.table()).append(" WHERE ").append(where);
    return sql;
}

}  // namespace

RowShape::RowShape(std::string_view table, std::string_view where, std::initializer_list<Column> columns)
    : table_(table), where_(where), columns_(columns) {
    // The text is built in the body because build_select reads the table and columns through the
    // object, and both must be initialised by then.
    select_sql_ = build_select(*this, where);
}

const Column* RowShape::find(std::string_view key) const {
    for (const Column& c : columns_) {
        if (key == c.key) return &c;
    }
    return nullptr;
}

Result<nlohmann::json> read_fields(db::Stmt& st, const RowShape& shape) {
    TV_TRY(step_first_row(st));
    // The result is kept, whether a value or an error, until the statement is reset; a statement
    // left on a row would keep its read open.
    auto obj = row_json(st, shape);
    reset(st);
    return obj;
}

// No rows gives an empty array, unlike read_fields, where a missing row is an error. Rows gathered
// before a failure are dropped with it.
Result<nlohmann::json> read_children(db::Stmt& st, const RowShape& shape) {
    nlohmann::json rows = nlohmann::json::array();
    while (true) {
        auto has_row = st.step();
        if (!has_row) {
            reset(st);
            return fail(std::move(has_row).error());
        }
        if (!*has_row) break;
        auto obj = row_json(st, shape);
        if (!obj) {
            reset(st);
            return fail(std::move(obj).error());
        }
        rows.push_back(std::move(*obj));
    }
    reset(st);
    return rows;
}

Result<nlohmann::json> capture_fields(db::Connection& conn, const RowShape& shape,
                                      std::initializer_list<std::string_view> params) {
    db::Stmt st = conn.prepare(shape.select_sql());
    TV_TRY(bind_text_params(st, params));
    return read_fields(st, shape);
}

Result<nlohmann::json> capture_children(db::Connection& conn, const RowShape& shape,
                                        std::string_view parent_id) {
    db::Stmt st = conn.prepare(shape.select_sql());
    TV_TRY(bind_text_params(st, {parent_id}));
    return read_children(st, shape);
}

nlohmann::json& field(nlohmann::json& obj, const RowShape& shape, const char* key) {
    assert(shape.find(key) != nullptr && shape.find(key)->in(kCaptured));
    (void)shape;
    // Indexing adds the key as null when the object lacks it, so the reference can be assigned to
    // directly.
    return obj[key];
}

// The parameters select the row itself, while row_id selects its children. Lists go one level
// deep: a child list inside a child's own shape is not followed.
Result<nlohmann::json> capture_row(db::Connection& conn, const RowShape& shape,
                                   std::initializer_list<std::string_view> params, std::string_view row_id) {
    TV_TRY_ASSIGN(nlohmann::json obj, capture_fields(conn, shape, params));
    for (const Column& c : shape.columns()) {
        if (c.kind != Kind::Rows) continue;
        TV_TRY_ASSIGN(obj[c.key], capture_children(conn, *c.rows, row_id));
    }
    return obj;
}

// Numbering runs on from the leading columns. Leading id and commerce_id with one entry name on
// table t give INSERT INTO t (id, commerce_id, name) VALUES (?1,?2,?3), so bind_fields must then
// start at 3.
std::string insert_sql(const RowShape& shape, std::initializer_list<std::string_view> leading, unsigned part,
                       std::string_view tail) {
    std::string names;
    std::string values;
    int n = 0;
    auto add = [&](std::string_view name) {
        if (n > 0) {
            names += ", ";
            values += ",";
        }
        names += name;
        values.append("?").append(std::to_string(++n));
    };
    for (std::string_view name : leading) add(name);
    for (const Column& c : shape.columns()) {
        if (c.column && c.in(part)) add(c.column);
    }
    std::string sql = "INSERT INTO " + shape.table() + " (" + names + ") VALUES (" + values + ")";
    if (!tail.empty()) sql.append(" ").append(tail);
    return sql;
}

std::string update_sql(const RowShape& shape, unsigned part, std::string_view where, int where_params,
                       std::initializer_list<std::string_view> leading) {
    std::string sql = "UPDATE " + shape.table() + " SET ";
    // Numbering starts after the condition's parameters although SET comes first in the text: with
    // where_params at 2, the first column set takes ?3.
    int n = where_params;
    bool first = true;
    auto add = [&](std::string_view column) {
        if (!first) sql += ", ";
        first = false;
        sql.append(column).append("=?").append(std::to_string(++n));
    };
    for (std::string_view column : leading) add(column);
    for (const Column& c : shape.columns()) {
        if (c.column && c.in(part)) add(c.column);
    }
    sql.append(" WHERE ").append(where);
    return sql;
}

// The index moves only when a value is bound, and the return value lets a caller bind further
// parameters after the entries. A child list binds nothing, so it must have no column; otherwise
// the SQL would count a parameter that is left unbound here.
int bind_fields(db::Stmt& st, int first, const RowShape& shape, unsigned part,
                const nlohmann::json& payload) {
    int i = first;
    for (const Column& c : shape.columns()) {
        if (!c.column || !c.in(part)) continue;
        switch (c.kind) {
            case Kind::Text:
                st.bind(i++, apply::opt_text(payload, c.key).value_or(c.text_fallback));
                break;
            case Kind::OptText:
                st.bind(i++, apply::opt_text(payload, c.key));
                break;
            case Kind::Number:
                st.bind(i++, apply::number_or(payload, c.key, c.fallback));
                break;
            case Kind::OptNumber:
                st.bind(i++, apply::opt_number(payload, c.key));
                break;
            case Kind::Integer:
                // The fallback is stored as a double, and the cast drops any fraction.
                st.bind(i++, apply::opt_integer(payload, c.key).value_or(static_cast<int64_t>(c.fallback)));
                break;
            case Kind::Rows:
                break;
        }
    }
    return i;
}

std::string insert_new_row_sql(const RowShape& shape) {
    // When the id already exists the statement succeeds and leaves that row as it was.
    return insert_sql(shape, {"id", "commerce_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
}

std::string update_row_sql(const RowShape& shape) {
    // The commerce in the condition keeps a record from changing a row that belongs to another
    // commerce. Both row statements take the id as ?1 and the commerce as ?2, so the entries start
    // at ?3 in each.
    return update_sql(shape, kUpdated, "id=?1 AND commerce_id=?2", 2);
}

int count_fields(const RowShape& shape, unsigned part) {
    int n = 0;
    for (const Column& c : shape.columns()) {
        if (c.column && c.in(part)) ++n;
    }
    return n;
}

Result<nlohmann::json> bound_fields(db::Connection& conn, const RowShape& shape, unsigned part,
                                    const nlohmann::json& payload) {
    // The values go through the very binding of the applier's statement and
    // are read back as SQLite holds them.
    const int n = count_fields(shape, part);
    // A SELECT with no expressions is a syntax error, so an empty part is answered without the
    // database.
    if (n == 0) return nlohmann::json::object();
    std::string sql = "SELECT ";
    // Three entries give SELECT ?1,?2,?3, which returns the bound values as a single row without
    // touching a table.
    for (int i = 1; i <= n; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
    db::Stmt st = conn.prepare(sql);
    bind_fields(st, 1, shape, part, payload);
    TV_TRY_ASSIGN(bool row, st.step());
    nlohmann::json out = nlohmann::json::object();
    if (!row) return out;
    // Result columns count from 0 while the parameters counted from 1, so entry ?1 is read back at
    // 0.
    int i = 0;
    for (const Column& c : shape.columns()) {
        if (!c.column || !c.in(part)) continue;
        // Null is tested before the kind because a required number can come back null too: SQLite
        // turns a bound not-a-number into NULL.
        if (st.is_null(i)) {
            out[c.key] = nullptr;
        } else if (c.kind == Kind::Integer) {
            out[c.key] = st.i64(i);
        } else if (c.kind == Kind::Number || c.kind == Kind::OptNumber) {
            out[c.key] = st.f64(i);
        } else {
            out[c.key] = st.text(i);
        }
        ++i;
    }
    return out;
}

}  // namespace tarveno::sync

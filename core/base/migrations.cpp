// The migration runner and the money-grid step. The SQL text of the steps
// lives in migrations_sql.cpp.

#include "core/base/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/text.hpp"

namespace tarveno {

namespace {

// Tables that hold money, with their money columns, in the order in which the
// grid step rebuilds them. Every column here is declared REAL in its table's
// CREATE TABLE statement, on a line of its own.
struct MoneyTable {
    std::string_view table;
    std::initializer_list<std::string_view> columns;
};

const std::array<MoneyTable, 26>& money_tables() {
    static const std::array<MoneyTable, 26> tables = {{
        {"products", {"cost", "price"}},
        {"product_units", {"price"}},
        {"product_variants", {"price"}},
        {"clients", {"credit_limit"}},
        {"sales", {"subtotal", "discount", "total", "received", "remaining"}},
        {"sale_items", {"unit_price", "orig_price", "line_total"}},
        {"sale_payments", {"amount"}},
        {"sale_returns", {"refund_amount"}},
        {"sale_return_items", {"refund"}},
        {"treasury_accounts", {"balance"}},
        {"treasury_movements", {"amount"}},
        {"treasury_transfers", {"amount"}},
        {"cash_sessions", {"initial_fund", "expected_cash", "counted_cash", "gap"}},
        {"cash_movements", {"amount"}},
        {"cash_handovers", {"counted", "expected", "gap"}},
        {"purchases", {"amount", "paid", "remaining"}},
        {"purchase_items", {"unit_cost", "line_total"}},
        {"supplier_debts", {"initial", "paid", "remaining"}},
        {"supplier_debt_payments", {"amount"}},
        {"expenses", {"amount"}},
        {"customer_credits", {"initial", "paid", "remaining"}},
        {"customer_credit_payments", {"amount"}},
        {"customer_advances", {"amount"}},
        {"quotes", {"subtotal", "discount", "total"}},
        {"quote_items", {"unit_price", "line_total"}},
        {"audit_log", {"amount"}},
    }};
    return tables;
}

// Number of decimals of the money grid, used in the rounding statements and
// in the checks alike.
constexpr int kGridDecimals = 3;
constexpr std::string_view kTempSuffix = "__tvr018";

std::string grid_check(std::string_view column) {
    std::string c(column);
    return "REAL CHECK (" + c + " IS NULL OR " + c + " = ROUND(" + c + ", " + std::to_string(kGridDecimals) +
           "))";
}

// True when `line`, after its leading white space, begins with `column`
// followed by a white-space character.
bool line_declares(std::string_view line, std::string_view column) {
    size_t pos = 0;
    while (pos < line.size()) {
        size_t next = pos;
        char32_t cp = decode_utf8(line, next);
        if (!is_unicode_space(cp)) break;
        pos = next;
    }
    std::string_view rest = line.substr(pos);
    if (rest.size() <= column.size() || rest.substr(0, column.size()) != column) return false;
    size_t after = column.size();
    return is_unicode_space(decode_utf8(rest, after));
}

// Writes the grid check into the declaration of `column`: the first line that
// declares the column and holds the word REAL has that word replaced.
// Returns false when no line qualifies.
bool add_grid_check(std::string& definition, std::string_view column) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t nl = definition.find('\n', start);
        std::string line = definition.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    bool found = false;
    for (auto& line : lines) {
        if (!line_declares(line, column)) continue;
        size_t at = line.find("REAL");
        if (at == std::string::npos) continue;
        line.replace(at, 4, grid_check(column));
        found = true;
        break;
    }
    if (!found) return false;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    definition = std::move(joined);
    return true;
}

[[nodiscard]] Status rebuild_with_grid(db::Connection& conn, const MoneyTable& entry) {
    const std::string table(entry.table);
    const std::string digits = std::to_string(kGridDecimals);

    for (std::string_view col : entry.columns) {
        std::string c(col);
        TV_TRY(conn.exec("UPDATE " + table + " SET " + c + " = ROUND(" + c + ", " + digits + ")\n" +
                         std::string(17, ' ') + "WHERE " + c + " IS NOT NULL AND " + c + " <> ROUND(" + c +
                         ", " + digits + ")"));
    }

    std::string definition;
    {
        db::Stmt st = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
        st.bind(1, table);
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) {
            return fail(
                CoreError::database(SQLITE_ERROR, "table « " + table + " » introuvable dans sqlite_master"));
        }
        definition = st.text(0);
    }

    const std::string temp = table + std::string(kTempSuffix);
    if (size_t at = definition.find(table); at != std::string::npos)
        definition.replace(at, table.size(), temp);

    for (std::string_view col : entry.columns) {
        if (!add_grid_check(definition, col)) {
            return fail(CoreError::database(SQLITE_ERROR, "colonne « " + std::string(col) +
                                                              " » introuvable en REAL dans " + table +
                                                              " — schéma inattendu, migration abandonnée"));
        }
    }

    // The table's indexes and triggers go with the dropped table: both are
    // made again on the rebuilt one.
    std::vector<std::string> attached;
    {
        db::Stmt st = conn.prepare(
            "SELECT sql FROM sqlite_master WHERE type IN ('index','trigger') AND tbl_name=?1 AND sql IS NOT "
            "NULL");
        st.bind(1, table);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            if (st.type(0) != db::ColType::Text) continue;
            attached.push_back(st.text(0));
        }
    }

    TV_TRY(conn.exec(definition));
    const std::string pad = "\n" + std::string(9, ' ');
    TV_TRY(conn.exec("INSERT INTO " + temp + " SELECT * FROM " + table + ";" + pad + "DROP TABLE " + table +
                     ";" + pad + "ALTER TABLE " + temp + " RENAME TO " + table + ";"));
    for (const auto& sql : attached) TV_TRY(conn.exec(sql));
    return {};
}

[[nodiscard]] Result<bool> step_recorded(db::Connection& conn, std::string_view name) {
    db::Stmt st = conn.prepare("SELECT EXISTS(SELECT 1 FROM schema_version WHERE version = ?1)");
    st.bind(1, name);
    TV_TRY_ASSIGN(bool row, st.step());
    return row && st.i64(0) != 0;
}

[[nodiscard]] Status record_step(db::Connection& conn, std::string_view name) {
    return db::execute(conn, "INSERT INTO schema_version (version) VALUES (?1)", name);
}

// One text step in its own immediate transaction, under the writer lock.
[[nodiscard]] Status apply_text_step(db::Connection& conn, const MigrationStep& step) {
    std::lock_guard<std::mutex> writer(db::writer_lock());
    TV_TRY(conn.exec("BEGIN IMMEDIATE"));
    Status done = conn.exec(step.sql);
    if (done && step.then) done = step.then(conn);
    if (done) done = record_step(conn, step.name);
    if (!done) {
        db::log_failed_rollback(conn.exec("ROLLBACK"));
        return done;
    }
    return conn.exec("COMMIT");
}

// The money-grid step: foreign keys off around its transaction, since
// dropping a parent table with them on would delete or refuse its children.
[[nodiscard]] Status apply_money_grid_step(db::Connection& conn) {
    TV_TRY_ASSIGN(db::ForeignKeysOff keys, db::ForeignKeysOff::begin(conn));
    std::lock_guard<std::mutex> writer(db::writer_lock());
    TV_TRY(conn.exec("BEGIN IMMEDIATE"));
    Status done = round_money_columns_migration(conn);
    if (done) done = record_step(conn, kMoneyGridStep);
    if (!done) {
        db::log_failed_rollback(conn.exec("ROLLBACK"));
        return done;
    }
    return conn.exec("COMMIT");
}

}  // namespace

Status run_core_migrations(db::Connection& conn) {
    TV_TRY(
        conn.exec("CREATE TABLE IF NOT EXISTS schema_version (\n"
                  "    version TEXT NOT NULL PRIMARY KEY,\n"
                  "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
                  ")"));
    for (const auto& step : core_migrations()) {
        TV_TRY_ASSIGN(bool recorded, step_recorded(conn, step.name));
        if (recorded) continue;
        TV_TRY(apply_text_step(conn, step));
    }
    TV_TRY_ASSIGN(bool grid_recorded, step_recorded(conn, kMoneyGridStep));
    if (grid_recorded) return {};
    return apply_money_grid_step(conn);
}

Result<std::vector<std::string>> unknown_schema_steps(db::Connection& conn) {
    std::vector<std::string> unknown;
    TV_TRY_ASSIGN(
        auto recorded,
        db::query_i64(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'"));
    if (!recorded) return unknown;
    const auto& steps = core_migrations();
    db::Stmt st = conn.prepare("SELECT version FROM schema_version ORDER BY version");
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string name = st.text(0);
        if (name == kMoneyGridStep) continue;
        if (std::none_of(steps.begin(), steps.end(), [&](const MigrationStep& s) { return s.name == name; }))
            unknown.push_back(name);
    }
    return unknown;
}

std::string schema_step_list(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

Status add_admin_audit_cloud_at(db::Connection& conn) {
    TV_TRY_ASSIGN(auto present,
                  db::query_i64(conn, "SELECT 1 FROM pragma_table_info('admin_audit') WHERE name = 'cloud_at'"));
    if (present) return {};
    return conn.exec("ALTER TABLE admin_audit ADD COLUMN cloud_at TEXT");
}

Status bound_write_clock(db::Connection& conn) {
    const TimePoint bound = now_utc() + kStampLead;
    const int64_t bound_ns = bound.time_since_epoch().count();
    TV_TRY_ASSIGN(const std::optional<int64_t> newest,
                  db::query_i64(conn, "SELECT newest FROM write_clock WHERE id = 1"));
    if (!newest || *newest <= bound_ns) return {};
    TV_TRY_ASSIGN(const std::optional<std::string> within,
                  db::query_text(conn,
                                 "SELECT max(t) FROM ("
                                 "SELECT max(created_at) AS t FROM sync_operations WHERE created_at <= ?1 "
                                 "UNION ALL SELECT max(counted_at) FROM stock_counts WHERE counted_at <= ?1 "
                                 "UNION ALL SELECT max(written_at) FROM newest_writes WHERE written_at <= ?1 "
                                 "UNION ALL SELECT max(COALESCE(stamp, created_at)) FROM stock_movements "
                                 "WHERE COALESCE(stamp, created_at) <= ?1)",
                                 format_rfc3339(bound)));
    std::optional<TimePoint> seed;
    if (within) seed = parse_time(*within);
    const int64_t seed_ns = seed ? seed->time_since_epoch().count() : 0;
    return db::execute(conn, "UPDATE write_clock SET newest = ?1 WHERE id = 1", seed_ns);
}

namespace {

// The rows written whole as the upgrade found them, by type: where the row
// is read, its commerce, its id and its own date. Fixed with the step that
// reads it, as every step is.
struct DatedRows {
    std::string_view entity_type;
    std::string_view from;
    std::string_view commerce;
    std::string_view id;
    std::string_view date;
};

constexpr std::array<DatedRows, 13> kDatedRows = {{
    {"product", "products t", "t.commerce_id", "t.id", "t.updated_at"},
    {"category", "categories t", "t.commerce_id", "t.id", "t.updated_at"},
    {"client", "clients t", "t.commerce_id", "t.id", "t.updated_at"},
    {"supplier", "suppliers t", "t.commerce_id", "t.id", "t.updated_at"},
    {"purchase", "purchases t", "t.commerce_id", "t.id", "COALESCE(t.received_at, t.ordered_at)"},
    {"quote", "quotes t", "t.commerce_id", "t.id", "t.updated_at"},
    {"cash_session", "cash_sessions t", "t.commerce_id", "t.id", "COALESCE(t.closed_at, t.opened_at)"},
    {"treasury_account", "treasury_accounts t", "t.commerce_id", "t.id", "t.updated_at"},
    {"commerce", "commerces t", "t.id", "t.id", "t.updated_at"},
    {"setting", "settings t", "t.commerce_id", "t.key", "t.updated_at"},
    // An account's writes are remembered per commerce that it belongs to.
    {"account", "accounts t JOIN memberships m ON m.account_id = t.id", "m.commerce_id", "t.id", "t.updated_at"},
    {"membership", "memberships t", "t.commerce_id", "t.id", "t.updated_at"},
    {"poste", "postes t", "t.commerce_id", "t.id", "t.updated_at"},
}};

struct DatedRow {
    std::string commerce_id;
    std::string id;
    std::string written_at;
};

}  // namespace

Status remember_rows_by_their_dates(db::Connection& conn) {
    for (const DatedRows& rows : kDatedRows) {
        std::string sql = "SELECT ";
        sql.append(rows.commerce).append(", ").append(rows.id).append(", ").append(rows.date);
        sql.append(" FROM ").append(rows.from);
        sql.append(" WHERE NOT EXISTS (SELECT 1 FROM newest_writes w WHERE w.commerce_id = ").append(rows.commerce);
        sql.append(" AND w.entity_type = ?1 AND w.entity_id = ").append(rows.id).append(" AND w.part = 'row')");
        std::vector<DatedRow> found;
        {
            db::Stmt st = conn.prepare(sql);
            st.bind(1, rows.entity_type);
            while (true) {
                TV_TRY_ASSIGN(const bool row, st.step());
                if (!row) break;
                const std::optional<std::string> commerce_id = st.opt_text(0);
                const std::optional<std::string> id = st.opt_text(1);
                const std::optional<std::string> date = st.opt_text(2);
                if (!commerce_id || !id || !date) continue;
                if (!parse_time(*date)) continue;
                found.push_back({*commerce_id, *id, Stamp::of_unstamped_date(*date).text()});
            }
        }
        for (const DatedRow& row : found) {
            TV_TRY(db::execute(conn,
                               "INSERT OR IGNORE INTO newest_writes (commerce_id, entity_type, entity_id, part, "
                               "written_at, record_id) VALUES (?1, ?2, ?3, 'row', ?4, '')",
                               row.commerce_id, rows.entity_type, row.id, row.written_at));
        }
    }
    return {};
}

namespace {

// The times kept as text and compared so, by table. Fixed with the step that
// rewrites them, as every step is.
struct KeptTimes {
    std::string_view table;
    std::string_view column;
};

constexpr std::array<KeptTimes, 10> kKeptTimes = {{
    {"newest_writes", "written_at"},
    {"newest_writes", "received_at"},
    {"newest_writes", "after_at"},
    {"write_ranks", "rank_at"},
    {"write_ranks", "stamp"},
    {"set_aside_writes", "created_at"},
    {"set_aside_writes", "received_at"},
    {"removed_memberships", "removed_at"},
    {"sync_unknown_ops", "created_at"},
    {"sync_unknown_ops", "received_at"},
}};

}  // namespace

namespace {

// Rewrites each kept time that `form` gives otherwise.
Status rewrite_kept_times(db::Connection& conn, std::string (*form)(std::string_view text)) {
    for (const KeptTimes& kept : kKeptTimes) {
        std::string select = "SELECT rowid, ";
        select.append(kept.column).append(" FROM ").append(kept.table).append(" WHERE ").append(kept.column);
        select.append(" IS NOT NULL");
        std::vector<std::pair<int64_t, std::string>> rewritten;
        {
            db::Stmt st = conn.prepare(select);
            while (true) {
                TV_TRY_ASSIGN(const bool row, st.step());
                if (!row) break;
                const std::string text = st.text(1);
                std::string in_form = form(text);
                if (in_form != text) rewritten.emplace_back(st.i64(0), std::move(in_form));
            }
        }
        std::string update = "UPDATE ";
        update.append(kept.table).append(" SET ").append(kept.column).append(" = ?2 WHERE rowid = ?1");
        for (const auto& [rowid, text] : rewritten) TV_TRY(db::execute(conn, update, rowid, text));
    }
    return {};
}

// The form that step 0116 wrote: the time that a time point holds (years
// 1678 to 2261) in the stamps' form, any other text as it was.
std::string in_stamp_form_of_time_points(std::string_view text) {
    if (std::optional<TimePoint> t = parse_time(text)) return format_rfc3339(*t);
    return std::string(text);
}

}  // namespace

Status stamps_in_one_form(db::Connection& conn) {
    return rewrite_kept_times(conn, &in_stamp_form_of_time_points);
}

Status times_over_every_date(db::Connection& conn) {
    return rewrite_kept_times(conn, &in_stamp_form);
}

namespace {

// A table whose rows keep a stamp of a record: the stamp's column, the
// column of the record's id and of its reception where the table keeps
// them (empty otherwise), and whether a row whose stamp is no time is
// forgotten (else its stamp is cleared, and the row falls back on its date).
// Fixed with the step that reads it, as every step is.
struct KeptStamps {
    std::string_view table;
    std::string_view column;
    std::string_view record_id;
    std::string_view received;
    bool forget_unreadable;
};

constexpr std::array<KeptStamps, 5> kKeptStamps = {{
    {"newest_writes", "written_at", "record_id", "received_at", true},
    {"write_ranks", "rank_at", "record_id", "", true},
    {"set_aside_writes", "created_at", "id", "received_at", true},
    {"stock_counts", "counted_at", "record_id", "", true},
    {"stock_movements", "stamp", "", "", false},
}};

// The kept ranks of settled records whose stamp is no time or lies beyond
// reach of their reception were ranked by their stamp (bounded): such a
// record now ranks from its reception. They are forgotten, and their
// commerces read the journal once more (write_verdicts_to_read), so that
// each is ranked again from its record, as on an installation that ran this
// rule all along.
Status rank_again_beyond_reach(db::Connection& conn) {
    std::vector<int64_t> forgotten;
    {
        db::Stmt st = conn.prepare(
            "SELECT r.rowid, r.stamp, a.received_at FROM write_ranks r LEFT JOIN sync_applied_ops a ON "
            "a.id = r.record_id WHERE r.awaiting = 0");
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            const std::optional<WideTime> stamp = parse_wide_time(st.text(1));
            const std::optional<std::string> received = st.opt_text(2);
            const std::optional<WideTime> reception = received ? parse_wide_time(*received) : std::nullopt;
            if (!stamp || (reception && !within_reach(*stamp, *reception))) forgotten.push_back(st.i64(0));
        }
    }
    for (const int64_t rowid : forgotten) {
        TV_TRY(db::execute(conn,
                           "INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id) SELECT commerce_id FROM "
                           "write_ranks WHERE rowid = ?1",
                           rowid));
        TV_TRY(db::execute(conn, "DELETE FROM write_ranks WHERE rowid = ?1", rowid));
    }
    return {};
}

// A kept stamp made right: none when it stays, the empty text when the row is
// to be forgotten (or its stamp cleared), else the stamp it takes.
std::optional<std::string> within_reach_of(const std::string& stamp, const std::optional<std::string>& received,
                                           const std::string& clock_newest) {
    const std::optional<WideTime> at = parse_wide_time(stamp);
    if (!at) return std::string();
    const std::optional<WideTime> reception = received ? parse_wide_time(*received) : std::nullopt;
    if (reception) {
        if (within_reach(*at, *reception)) return std::nullopt;
        return in_stamp_form(*received);
    }
    if (at->time_point()) return std::nullopt;
    return clock_newest;
}

}  // namespace

Status stamps_within_reach(db::Connection& conn) {
    TV_TRY_ASSIGN(const std::optional<std::string> newest_received,
                  db::query_text(conn, "SELECT max(received_at) FROM sync_applied_ops"));
    if (newest_received) {
        if (const std::optional<TimePoint> at = parse_time(*newest_received)) {
            TV_TRY(db::execute(conn, "UPDATE write_clock SET received = ?1 WHERE id = 1",
                               at->time_since_epoch().count()));
        }
    }
    TV_TRY(rank_again_beyond_reach(conn));
    TV_TRY_ASSIGN(const std::optional<int64_t> newest, db::query_i64(conn, "SELECT newest FROM write_clock"));
    const std::string clock_newest = format_rfc3339(TimePoint(std::chrono::nanoseconds(newest.value_or(0))));
    for (const KeptStamps& kept : kKeptStamps) {
        std::string select = "SELECT t.rowid, t.";
        select.append(kept.column).append(", ");
        if (kept.received.empty() && kept.record_id.empty()) {
            select.append("NULL");
        } else if (kept.received.empty()) {
            select.append("a.received_at");
        } else {
            select.append("COALESCE(t.").append(kept.received).append(", a.received_at)");
        }
        select.append(" FROM ").append(kept.table).append(" t");
        if (!kept.record_id.empty())
            select.append(" LEFT JOIN sync_applied_ops a ON a.id = t.").append(kept.record_id);
        select.append(" WHERE t.").append(kept.column).append(" IS NOT NULL");
        std::vector<std::pair<int64_t, std::string>> made_right;
        {
            db::Stmt st = conn.prepare(select);
            while (true) {
                TV_TRY_ASSIGN(const bool row, st.step());
                if (!row) break;
                if (std::optional<std::string> right = within_reach_of(st.text(1), st.opt_text(2), clock_newest))
                    made_right.emplace_back(st.i64(0), std::move(*right));
            }
        }
        for (const auto& [rowid, text] : made_right) {
            std::string sql;
            if (!text.empty()) {
                sql.append("UPDATE ").append(kept.table).append(" SET ").append(kept.column).append(" = ?2");
            } else if (kept.forget_unreadable) {
                sql.append("DELETE FROM ").append(kept.table);
            } else {
                sql.append("UPDATE ").append(kept.table).append(" SET ").append(kept.column).append(" = NULL");
            }
            sql.append(" WHERE rowid = ?1");
            if (text.empty()) {
                TV_TRY(db::execute(conn, sql, rowid));
            } else {
                TV_TRY(db::execute(conn, sql, rowid, text));
            }
        }
    }
    // What a remembered write ranks after, when it is no time, ranks it after nothing.
    std::vector<int64_t> unreadable_after;
    {
        db::Stmt st = conn.prepare("SELECT rowid, after_at FROM newest_writes WHERE after_at IS NOT NULL");
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            if (!parse_wide_time(st.text(1))) unreadable_after.push_back(st.i64(0));
        }
    }
    for (const int64_t rowid : unreadable_after)
        TV_TRY(db::execute(conn, "UPDATE newest_writes SET after_at = NULL WHERE rowid = ?1", rowid));
    return {};
}

namespace {

// The tables whose rows keep a stamp whose record's reception may not be
// known here (the write_ranks of settled records are ranked from their
// reception already). Fixed with the step that reads it.
constexpr std::array<KeptStamps, 4> kStampsOfUnknownReception = {{
    {"newest_writes", "written_at", "record_id", "received_at", true},
    {"set_aside_writes", "created_at", "id", "received_at", true},
    {"stock_counts", "counted_at", "record_id", "", true},
    {"stock_movements", "stamp", "", "", false},
}};

}  // namespace

Status kept_stamps_within_reach(db::Connection& conn) {
    TV_TRY_ASSIGN(const std::optional<int64_t> received,
                  db::query_i64(conn, "SELECT received FROM write_clock WHERE id = 1"));
    if (!received) return {};
    const WideTime newest{TimePoint(std::chrono::nanoseconds(*received))};
    const std::string newest_text = format_rfc3339(newest);
    for (const KeptStamps& kept : kStampsOfUnknownReception) {
        std::string select = "SELECT t.rowid, t.";
        select.append(kept.column).append(" FROM ").append(kept.table).append(" t WHERE t.");
        select.append(kept.column).append(" IS NOT NULL");
        if (!kept.received.empty()) select.append(" AND t.").append(kept.received).append(" IS NULL");
        if (!kept.record_id.empty()) {
            select.append(" AND NOT EXISTS (SELECT 1 FROM sync_applied_ops a WHERE a.id = t.")
                .append(kept.record_id)
                .append(" AND a.received_at IS NOT NULL)");
        }
        std::vector<int64_t> beyond;
        {
            db::Stmt st = conn.prepare(select);
            while (true) {
                TV_TRY_ASSIGN(const bool row, st.step());
                if (!row) break;
                const std::optional<WideTime> at = parse_wide_time(st.text(1));
                if (at && !within_reach(*at, newest)) beyond.push_back(st.i64(0));
            }
        }
        std::string update = "UPDATE ";
        update.append(kept.table).append(" SET ").append(kept.column).append(" = ?2 WHERE rowid = ?1");
        for (const int64_t rowid : beyond) TV_TRY(db::execute(conn, update, rowid, newest_text));
    }
    return {};
}

namespace {

// The ids that a record's payload names as the writes it ranks after.
std::vector<std::string> named_in(const std::optional<std::string>& payload) {
    std::vector<std::string> ids;
    if (!payload) return ids;
    const auto read = read_json_value(*payload);
    if (!read || !read->is_object()) return ids;
    const auto it = read->find("written_after_records");
    if (it == read->end() || !it->is_array()) return ids;
    for (const auto& id : *it) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

// The rank of the newest settled write of its row that a record's payload
// ranks after, in the stamps' form.
std::optional<std::string> after_in(const std::optional<std::string>& payload) {
    if (!payload) return std::nullopt;
    const auto read = read_json_value(*payload);
    if (!read || !read->is_object()) return std::nullopt;
    const auto it = read->find("written_after");
    if (it == read->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A record of the outbox that an earlier version left waiting behind a later
// write of its row.
struct Replaced {
    int64_t rowid;
    std::string id;
    std::string commerce_id;
    std::string created_at;
    std::optional<std::string> payload;
};

// The lowest rank a stamp can hold: a dropped write ranks below every write.
constexpr std::string_view kBelowEveryRank = "0000-01-01T00:00:00+00:00";

// How many records a write names at most (the appliers read no more).
constexpr size_t kMostNames = 16;

}  // namespace

Status own_writes_replaced(db::Connection& conn) {
    // Rows with a pending record behind a later record of the same row: the
    // later one (the row's last) survives, the others are dropped.
    struct Row {
        std::string commerce_id, entity_type, entity_id;
        std::vector<Replaced> dropped;
    };
    std::vector<Row> rows;
    {
        db::Stmt st = conn.prepare(
            "SELECT o.rowid, o.id, o.commerce_id, o.entity_type, o.entity_id, o.created_at, o.payload "
            "FROM sync_operations o WHERE o.synced_at IS NULL AND o.operation <> 'delete' "
            "AND o.entity_type IN ('setting', 'account', 'membership') AND EXISTS (SELECT 1 FROM sync_operations l "
            "WHERE l.commerce_id = o.commerce_id AND l.entity_type = o.entity_type AND l.entity_id = o.entity_id "
            "AND l.operation <> 'delete' AND l.rowid > o.rowid) "
            "ORDER BY o.commerce_id, o.entity_type, o.entity_id, o.rowid");
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            std::string commerce_id = st.text(2), entity_type = st.text(3), entity_id = st.text(4);
            if (rows.empty() || rows.back().commerce_id != commerce_id || rows.back().entity_type != entity_type ||
                rows.back().entity_id != entity_id)
                rows.push_back(Row{std::move(commerce_id), std::move(entity_type), std::move(entity_id), {}});
            rows.back().dropped.push_back(Replaced{st.i64(0), st.text(1), rows.back().commerce_id, st.text(5),
                                                   st.opt_text(6)});
        }
    }
    for (const Row& row : rows) {
        // The survivor, when it waits to leave, names what the dropped ones
        // named: the writes of the row that left before them, which it must
        // rank above on every installation. Those it names come first.
        TV_TRY_ASSIGN(const std::optional<int64_t> last,
                      db::query_i64(conn,
                                    "SELECT rowid FROM sync_operations WHERE rowid = (SELECT max(rowid) FROM "
                                    "sync_operations WHERE commerce_id=?1 AND entity_type=?2 AND entity_id=?3 AND "
                                    "operation <> 'delete') AND synced_at IS NULL",
                                    row.commerce_id, row.entity_type, row.entity_id));
        if (last) {
            TV_TRY_ASSIGN(const std::optional<std::string> payload,
                          db::query_text(conn, "SELECT payload FROM sync_operations WHERE rowid=?1", *last));
            std::vector<std::string> names = named_in(payload);
            const size_t own = names.size();
            std::optional<std::string> after = after_in(payload);
            const std::optional<std::string> own_after = after;
            for (const Replaced& d : row.dropped) {
                for (std::string& id : named_in(d.payload)) {
                    if (std::find(names.begin(), names.end(), id) == names.end()) names.push_back(std::move(id));
                }
                // And what they ranked after, which it ranks after too.
                if (std::optional<std::string> a = after_in(d.payload); a && (!after || *a > *after)) after = a;
            }
            if ((names.size() > own || after != own_after) && payload) {
                auto read = read_json_value(*payload);
                if (read && read->is_object()) {
                    if (after) (*read)["written_after"] = *after;
                    // The dropped records themselves never reach the journal:
                    // what they named goes before them.
                    std::stable_partition(names.begin(), names.end(), [&](const std::string& id) {
                        return std::none_of(row.dropped.begin(), row.dropped.end(),
                                            [&](const Replaced& d) { return d.id == id; });
                    });
                    if (names.size() > kMostNames) names.resize(kMostNames);
                    if (!names.empty()) (*read)["written_after_records"] = names;
                    TV_TRY(db::execute(conn, "UPDATE sync_operations SET payload=?2 WHERE rowid=?1", *last,
                                       dump_json(*read)));
                }
            }
        }
        for (const Replaced& d : row.dropped) {
            TV_TRY(db::execute(conn, "DELETE FROM sync_operations WHERE rowid=?1", d.rowid));
            TV_TRY(db::execute(conn, "DELETE FROM set_aside_writes WHERE id=?1", d.id));
            TV_TRY(db::execute(conn, "DELETE FROM write_ranks WHERE commerce_id=?1 AND record_id=?2", d.commerce_id,
                               d.id));
            // A dropped write that its row shows (an earlier rule judged it
            // again above a later write of its till) ranks below every write
            // from now on, and the commerce reads the journal once more: each
            // row is judged again, and ends on the write of highest rank.
            TV_TRY(db::execute(conn,
                               "INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, "
                               "stamp, awaiting, named_depth) SELECT commerce_id, record_id, entity_type, entity_id, "
                               "?3, ?4, 0, 0 FROM newest_writes WHERE commerce_id=?1 AND record_id=?2 AND "
                               "part='row'",
                               d.commerce_id, d.id, kBelowEveryRank, d.created_at));
            TV_TRY(db::execute(conn,
                               "UPDATE newest_writes SET awaiting=0, payload=NULL WHERE commerce_id=?1 AND "
                               "record_id=?2 AND part='row'",
                               d.commerce_id, d.id));
        }
    }
    // Every commerce that ranked writes of these rows reads the journal once
    // more: a record that an earlier version took after a write that names
    // it, without ranking it below that write, is ranked again so.
    return db::execute(conn,
                       "INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id) SELECT DISTINCT commerce_id FROM "
                       "write_ranks");
}

Status round_money_columns_migration(db::Connection& conn) {
    for (const auto& entry : money_tables()) TV_TRY(rebuild_with_grid(conn, entry));
    return {};
}

}  // namespace tarveno

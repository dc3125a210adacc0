#include "core/sync/newest_writes.hpp"

#include <chrono>

#include "core/sync/entity_types.hpp"

namespace tarveno::sync {

bool written_after(const WriteStamp& a, const WriteStamp& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.record_id > b.record_id;
}

int64_t seconds_ahead_of_clock(TimePoint at) {
    using std::chrono::floor;
    using std::chrono::seconds;
    return (floor<seconds>(at) - floor<seconds>(now_utc())).count();
}

bool outranks_nothing(std::string_view entity_type, const Stamp& at) {
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr || !type->far_ahead_guard) return false;
    const std::optional<TimePoint> time = at.time();
    return time && seconds_ahead_of_clock(*time) >= kFarAheadSeconds;
}

namespace {

// The remembered newest write of the part, whatever its stamp.
Result<std::optional<StoredStamp>> remembered_write(db::Connection& conn, std::string_view commerce_id,
                                                    std::string_view entity_type, std::string_view entity_id,
                                                    std::string_view part) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, record_id FROM newest_writes WHERE commerce_id=?1 AND entity_type=?2 AND "
        "entity_id=?3 "
        "AND part=?4");
    st.bind_all(commerce_id, entity_type, entity_id, part);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(StoredStamp{Stamp(st.text(0)), st.text(1)});
}

// Whether the stamp of a part of the row outranks nothing: only a whole
// row's write is judged so (a deletion is final whatever its stamp).
bool part_outranks_nothing(std::string_view entity_type, std::string_view part, const Stamp& at) {
    return part == kRowPart && outranks_nothing(entity_type, at);
}

}  // namespace

Result<std::optional<StoredStamp>> newest_write(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view entity_type, std::string_view entity_id,
                                                std::string_view part) {
    TV_TRY_ASSIGN(std::optional<StoredStamp> stored,
                  remembered_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && part_outranks_nothing(entity_type, part, stored->at)) return std::optional<StoredStamp>{};
    return stored;
}

namespace {

// The row's own date, read by its type's row date and the condition of its
// column list (the row's id as ?1, its commerce as ?2 when the condition
// names one), taken as a stamp; none when the type writes no row whole, the
// row is not here, or its date names no time.
Result<std::optional<Stamp>> own_date_of_row(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view entity_type, std::string_view entity_id) {
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr || type->row_date == nullptr || type->row == nullptr) return std::optional<Stamp>{};
    const RowShape& shape = type->row();
    std::string sql = "SELECT ";
    sql.append(type->row_date).append(" FROM ").append(shape.table()).append(" WHERE ").append(shape.where());
    db::Stmt st = conn.prepare(sql);
    st.bind(1, entity_id);
    if (shape.where().find("?2") != std::string::npos) st.bind(2, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<Stamp>{};
    const std::optional<std::string> date = st.opt_text(0);
    if (!date || !parse_time(*date)) return std::optional<Stamp>{};
    return std::optional<Stamp>(Stamp::of_unstamped_date(*date));
}

}  // namespace

Result<std::optional<StoredStamp>> newest_row_write(db::Connection& conn, std::string_view commerce_id,
                                                    std::string_view entity_type, std::string_view entity_id) {
    TV_TRY_ASSIGN(std::optional<StoredStamp> writer,
                  remembered_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    // A remembered writer dates the row, even when its stamp outranks
    // nothing: the row's own date is then no more than what that write set.
    if (!writer) {
        TV_TRY_ASSIGN(std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
        if (date) writer = StoredStamp{std::move(*date), std::string()};
    }
    if (writer && outranks_nothing(entity_type, writer->at)) return std::optional<StoredStamp>{};
    return writer;
}

Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view entity_type, std::string_view entity_id,
                                                 std::string_view now) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, part FROM newest_writes WHERE commerce_id=?1 AND entity_type=?2 AND "
        "entity_id=?3");
    st.bind_all(commerce_id, entity_type, entity_id);
    std::optional<Stamp> newest;
    bool writer_known = false;
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        Stamp at(st.text(0));
        const std::string part = st.text(1);
        if (part == kRowPart) writer_known = true;
        if (part_outranks_nothing(entity_type, part, at)) continue;
        if (!newest || at > *newest) newest = std::move(at);
    }
    // Without a remembered writer, the row's own date is its newest write
    // (newest_row_write gives the same).
    if (writer_known) return newest;
    TV_TRY_ASSIGN(const std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date || parse_time(now) == date->time() || outranks_nothing(entity_type, *date)) return newest;
    if (!newest || *date > *newest) newest = date;
    return newest;
}

namespace {
constexpr std::string_view kRememberSql =
    "INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
    "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(commerce_id, entity_type, entity_id, part) DO UPDATE "
    "SET written_at=excluded.written_at, record_id=excluded.record_id";

Status remember(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                std::string_view entity_id, std::string_view part, const WriteStamp& stamp) {
    return db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at, stamp.record_id);
}
}  // namespace

Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && !written_after(stamp, stored->view())) return false;
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, part, stamp));
    return true;
}

Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming, bool row_here) {
    std::optional<StoredStamp> newest;
    if (row_here) {
        TV_TRY_ASSIGN(newest, newest_row_write(conn, commerce_id, entity_type, entity_id));
    } else {
        TV_TRY_ASSIGN(newest, newest_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    }
    if (newest) {
        const bool by_own_date = newest->record_id.empty();
        // The record that wrote the row, again: it writes a row that is not
        // here (its own write, pulled back where only its record was kept).
        if (!by_own_date && incoming.record_id == newest->record_id) return !row_here;
        // A row dated by its own date was written by a record of that stamp
        // or a later one: only a later stamp is newer.
        const bool newer = by_own_date ? incoming.at > newest->at : written_after(incoming, newest->view());
        if (!newer) return false;
    }
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, kRowPart, incoming));
    return true;
}

Status claim_own_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const bool newest, claim_newest_write(conn, commerce_id, entity_type, entity_id, part, stamp));
    if (newest) return {};
    std::string t = "écriture locale non datée après la valeur qu'elle remplace : ";
    t.append(entity_type).append(" ").append(entity_id).append(" (").append(stamp.at.text()).append(")");
    return fail(CoreError::internal(std::move(t)));
}

}  // namespace tarveno::sync

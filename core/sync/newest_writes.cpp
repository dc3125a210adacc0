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

bool judged_far(std::string_view entity_type, std::string_view written_date, std::string_view received_at) {
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr || !type->far_ahead_guard) return false;
    const std::optional<TimePoint> written = parse_time(written_date);
    const std::optional<TimePoint> received = parse_time(received_at);
    if (!written || !received) return false;
    using std::chrono::floor;
    using std::chrono::seconds;
    return (floor<seconds>(*written) - floor<seconds>(*received)).count() >= kFarAheadSeconds;
}

Status note_far_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                      std::string_view record_id) {
    return db::execute(conn,
                       "UPDATE newest_writes SET far = 1 WHERE commerce_id=?1 AND entity_type=?2 AND part='row' "
                       "AND record_id=?3 AND far = 0",
                       commerce_id, entity_type, record_id);
}

namespace {

// A remembered write, with what it stands for once judged far.
struct Remembered {
    StoredStamp write;
    bool far = false;
    std::optional<StoredStamp> base;  // the newest write it replaced here

    // What it counts as in every comparison and for every later stamp.
    std::optional<StoredStamp> rank() const { return far ? base : std::optional<StoredStamp>(write); }
};

// The remembered newest write of the part, whatever its verdict.
Result<std::optional<Remembered>> remembered_write(db::Connection& conn, std::string_view commerce_id,
                                                   std::string_view entity_type, std::string_view entity_id,
                                                   std::string_view part) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, record_id, far, base_at, base_record_id FROM newest_writes WHERE commerce_id=?1 AND "
        "entity_type=?2 AND entity_id=?3 AND part=?4");
    st.bind_all(commerce_id, entity_type, entity_id, part);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<Remembered>{};
    Remembered r{StoredStamp{Stamp(st.text(0)), st.text(1)}, st.i64(2) != 0, std::nullopt};
    if (std::optional<std::string> base_at = st.opt_text(3))
        r.base = StoredStamp{Stamp(std::move(*base_at)), st.opt_text(4).value_or(std::string())};
    return std::optional<Remembered>(std::move(r));
}

}  // namespace

Result<std::optional<StoredStamp>> newest_write(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view entity_type, std::string_view entity_id,
                                                std::string_view part) {
    TV_TRY_ASSIGN(const std::optional<Remembered> stored,
                  remembered_write(conn, commerce_id, entity_type, entity_id, part));
    if (!stored) return std::optional<StoredStamp>{};
    return stored->rank();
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
    TV_TRY_ASSIGN(const std::optional<Remembered> writer,
                  remembered_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    // A remembered writer dates the row, judged far or not: the row's own
    // date is then no more than what that write set.
    if (writer) return writer->rank();
    TV_TRY_ASSIGN(std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(StoredStamp{std::move(*date), std::string()});
}

Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view entity_type, std::string_view entity_id,
                                                 std::string_view now) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, part, far, base_at FROM newest_writes WHERE commerce_id=?1 AND entity_type=?2 AND "
        "entity_id=?3");
    st.bind_all(commerce_id, entity_type, entity_id);
    std::optional<Stamp> newest;
    bool writer_known = false;
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        // A write judged far counts as the write it replaced.
        std::optional<std::string> at = st.i64(2) != 0 ? st.opt_text(3) : std::optional<std::string>(st.text(0));
        if (st.text(1) == kRowPart) writer_known = true;
        if (!at) continue;
        Stamp stamp(std::move(*at));
        if (!newest || stamp > *newest) newest = std::move(stamp);
    }
    // Without a remembered writer, the row's own date is its newest write
    // (newest_row_write gives the same).
    if (writer_known) return newest;
    TV_TRY_ASSIGN(const std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date || parse_time(now) == date->time()) return newest;
    if (!newest || *date > *newest) newest = date;
    return newest;
}

namespace {
// A write remembered as the newest, with the newest write it replaced; its
// verdict is noted once its record's reception time is known here
// (note_far_write).
constexpr std::string_view kRememberSql =
    "INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id, far, base_at, "
    "base_record_id) VALUES (?1,?2,?3,?4,?5,?6,0,?7,?8) ON CONFLICT(commerce_id, entity_type, entity_id, part) "
    "DO UPDATE SET written_at=excluded.written_at, record_id=excluded.record_id, far=0, "
    "base_at=excluded.base_at, base_record_id=excluded.base_record_id";

Status remember(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                std::string_view entity_id, std::string_view part, const WriteStamp& stamp,
                const std::optional<StoredStamp>& replaced) {
    std::optional<std::string_view> base_at;
    std::optional<std::string_view> base_record_id;
    if (replaced) {
        base_at = replaced->at.text();
        base_record_id = replaced->record_id;
    }
    return db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at, stamp.record_id,
                       base_at, base_record_id);
}
}  // namespace

Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && !written_after(stamp, stored->view())) return false;
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, part, stamp, stored));
    return true;
}

Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming, bool row_here) {
    TV_TRY_ASSIGN(const std::optional<Remembered> writer,
                  remembered_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    // The record that wrote the row, again: it writes a row that is not here
    // (its own write, pulled back where only its record was kept).
    if (writer && incoming.record_id == writer->write.record_id) return !row_here;
    std::optional<StoredStamp> newest;
    if (writer) {
        newest = writer->rank();
    } else if (row_here) {
        TV_TRY_ASSIGN(newest, newest_row_write(conn, commerce_id, entity_type, entity_id));
    }
    if (newest) {
        // A row dated by its own date was written by a record of that stamp
        // or a later one: only a later stamp is newer.
        const bool by_own_date = newest->record_id.empty();
        const bool newer = by_own_date ? incoming.at > newest->at : written_after(incoming, newest->view());
        if (!newer) return false;
    }
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, kRowPart, incoming, newest));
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

#include "core/sync/newest_writes.hpp"

#include <chrono>

#include "core/sync/entity_types.hpp"

namespace tarveno::sync {

bool written_after(const WriteStamp& a, const WriteStamp& b) {
    if (a.at != b.at) return a.at > b.at;
    const Stamp& a_stamp = a.stamp.empty() ? a.at : a.stamp;
    const Stamp& b_stamp = b.stamp.empty() ? b.at : b.stamp;
    if (a_stamp != b_stamp) return a_stamp > b_stamp;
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

namespace {

// The time a write judged far ranks by: its reception, or just after the
// newest write that its writer knew when that is later.
Stamp far_rank_time(std::string_view received_at, const std::optional<std::string>& after) {
    Stamp at = Stamp::of_unstamped_date(received_at);
    if (!after) return at;
    const std::optional<TimePoint> known = parse_time(*after);
    if (!known) return at;
    Stamp next(format_rfc3339(*known + std::chrono::nanoseconds(1)));
    return next > at ? next : at;
}

}  // namespace

WriteStamp rank_of_record(const PendingOp& op, const RecordDates& dates) {
    if (op.received_at && judged_far(op.entity_type, dates.date, *op.received_at))
        return {far_rank_time(*op.received_at, dates.after), op.id, Stamp(op.created_at)};
    return stamp_of(op);
}

namespace {

// A remembered write: its record's stamp and id, and what is known of its
// verdict.
struct Remembered {
    StoredStamp write;
    bool far = false;
    std::optional<std::string> received_at;  // the cloud's reception of its record, once known
    bool awaiting = false;                   // made here, its verdict not known yet
    std::optional<std::string> after;        // what its record ranks after (kWrittenAfterKey)

    StoredStamp rank() const {
        if (far && received_at)
            return StoredStamp{far_rank_time(*received_at, after), write.record_id, write.at};
        return write;
    }
};

// The remembered newest write of the part.
Result<std::optional<Remembered>> remembered_write(db::Connection& conn, std::string_view commerce_id,
                                                   std::string_view entity_type, std::string_view entity_id,
                                                   std::string_view part) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, record_id, far, received_at, awaiting, after_at FROM newest_writes WHERE "
        "commerce_id=?1 AND entity_type=?2 AND entity_id=?3 AND part=?4");
    st.bind_all(commerce_id, entity_type, entity_id, part);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<Remembered>{};
    return std::optional<Remembered>(Remembered{StoredStamp{Stamp(st.text(0)), st.text(1)}, st.i64(2) != 0,
                                                st.opt_text(3), st.i64(4) != 0, st.opt_text(5)});
}

// A write remembered as the newest of its part, with what is known of its
// verdict: a pulled record's, or a write made here whose verdict its record
// brings back (awaiting).
// The record itself is kept for a row whose type guards against far dates,
// so that it can be judged again should a write made here over it turn out
// far.
struct Verdict {
    bool far = false;
    std::optional<std::string_view> received_at;
    bool awaiting = false;
    const PendingOp* record = nullptr;
    std::optional<std::string_view> after;
};

constexpr std::string_view kRememberSql =
    "INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id, far, "
    "received_at, awaiting, operation, payload, origin_device, record_entity_id, after_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(commerce_id, entity_type, entity_id, "
    "part) DO UPDATE SET written_at=excluded.written_at, record_id=excluded.record_id, far=excluded.far, "
    "received_at=excluded.received_at, awaiting=excluded.awaiting, operation=excluded.operation, "
    "payload=excluded.payload, origin_device=excluded.origin_device, record_entity_id=excluded.record_entity_id, "
    "after_at=excluded.after_at";

Status remember(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                std::string_view entity_id, std::string_view part, const WriteStamp& stamp, const Verdict& verdict) {
    std::optional<std::string_view> operation, payload, origin_device, record_entity_id;
    if (const PendingOp* r = verdict.record) {
        operation = r->operation;
        if (r->payload) payload = *r->payload;
        if (r->origin_device) origin_device = *r->origin_device;
        record_entity_id = r->entity_id;
    }
    return db::execute(conn, kRememberSql, commerce_id, entity_type, entity_id, part, stamp.at, stamp.record_id,
                       int64_t{verdict.far ? 1 : 0}, verdict.received_at, int64_t{verdict.awaiting ? 1 : 0},
                       operation, payload, origin_device, record_entity_id, verdict.after);
}


constexpr std::string_view kForgetSetAsideSql =
    "DELETE FROM set_aside_writes WHERE commerce_id=?1 AND entity_type=?2 AND row_id=?3";

// The remembered write of the row, set aside as its record when a write made
// here replaces it: should that write turn out far, it may rank above it.
constexpr std::string_view kSetAsideReplacedSql =
    "INSERT OR IGNORE INTO set_aside_writes (id, commerce_id, entity_type, row_id, entity_id, operation, payload, "
    "origin_device, created_at, received_at) SELECT record_id, commerce_id, entity_type, entity_id, "
    "record_entity_id, operation, payload, origin_device, written_at, received_at FROM newest_writes WHERE "
    "commerce_id=?1 AND entity_type=?2 AND entity_id=?3 AND part='row' AND payload IS NOT NULL";

}  // namespace

bool awaits_verdict(std::string_view entity_type, std::string_view part) {
    if (part != kRowPart) return false;
    const EntityType* type = find_entity_type(entity_type);
    return type != nullptr && type->far_ahead_guard;
}

Result<bool> note_verdict(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                          const RecordDates& dates) {
    if (!op.received_at) return false;
    const bool far = judged_far(op.entity_type, dates.date, *op.received_at);
    // A copy set aside (a write made here, replaced here by a later one)
    // ranks by its record from now on too.
    TV_TRY(db::execute(conn, "UPDATE set_aside_writes SET received_at=?2 WHERE id=?1 AND received_at IS NULL",
                       op.id, *op.received_at));
    TV_TRY(db::execute(conn,
                       "UPDATE newest_writes SET awaiting = 0, far = ?5, received_at = ?6, after_at = ?7 WHERE "
                       "commerce_id=?1 AND entity_type=?2 AND entity_id=?3 AND part='row' AND record_id=?4 AND "
                       "awaiting = 1",
                       op.commerce_id, op.entity_type, row_id, op.id, int64_t{far ? 1 : 0}, *op.received_at,
                       dates.after));
    if (conn.changes() == 0) return false;
    // Not far, the write keeps the rank it had: what it set aside ranks
    // below it for good.
    if (!far) TV_TRY(db::execute(conn, kForgetSetAsideSql, op.commerce_id, op.entity_type, row_id));
    return far;
}

Result<std::vector<PendingOp>> take_set_aside(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view entity_type, std::string_view row_id) {
    std::vector<PendingOp> ops;
    {
        db::Stmt st = conn.prepare(
            "SELECT id, entity_id, operation, payload, origin_device, created_at, received_at FROM "
            "set_aside_writes WHERE commerce_id=?1 AND entity_type=?2 AND row_id=?3 ORDER BY created_at, id");
        st.bind_all(commerce_id, entity_type, row_id);
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            PendingOp op;
            op.id = st.text(0);
            op.commerce_id = std::string(commerce_id);
            op.entity_type = std::string(entity_type);
            op.entity_id = st.text(1);
            op.operation = st.text(2);
            op.payload = st.opt_text(3);
            op.origin_device = st.opt_text(4);
            op.created_at = st.text(5);
            op.received_at = st.opt_text(6);
            ops.push_back(std::move(op));
        }
    }
    if (!ops.empty()) TV_TRY(db::execute(conn, kForgetSetAsideSql, commerce_id, entity_type, row_id));
    return ops;
}

Status settle_unjudged_writes(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY(db::execute(conn,
                       "DELETE FROM set_aside_writes WHERE commerce_id=?1 AND EXISTS (SELECT 1 FROM newest_writes w "
                       "WHERE w.commerce_id=?1 AND w.entity_type=set_aside_writes.entity_type AND "
                       "w.entity_id=set_aside_writes.row_id AND w.part='row' AND w.awaiting=1 AND NOT EXISTS "
                       "(SELECT 1 FROM sync_operations o WHERE o.id=w.record_id AND o.synced_at IS NULL))",
                       commerce_id));
    return db::execute(conn,
                       "UPDATE newest_writes SET awaiting = 0 WHERE commerce_id=?1 AND part='row' AND awaiting = 1 "
                       "AND NOT EXISTS (SELECT 1 FROM sync_operations o WHERE o.id=newest_writes.record_id AND "
                       "o.synced_at IS NULL)",
                       commerce_id);
}

Result<std::optional<StoredStamp>> newest_write(db::Connection& conn, std::string_view commerce_id,
                                                std::string_view entity_type, std::string_view entity_id,
                                                std::string_view part) {
    TV_TRY_ASSIGN(const std::optional<Remembered> stored,
                  remembered_write(conn, commerce_id, entity_type, entity_id, part));
    if (!stored) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(stored->rank());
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
    // A remembered writer dates the row: the row's own date is then no more
    // than what that write set.
    if (writer) return std::optional<StoredStamp>(writer->rank());
    TV_TRY_ASSIGN(std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(StoredStamp{std::move(*date), std::string()});
}

namespace {

// The newest of the row's known writes (newest_stamp_of_row), a write made
// here whose verdict is still to come counted by its stamp or, with
// `by_what_awaits_ranks_after`, by what it ranks after.
Result<std::optional<Stamp>> newest_of_row(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id,
                                           std::string_view now, bool by_what_awaits_ranks_after) {
    db::Stmt st = conn.prepare(
        "SELECT written_at, part, far, received_at, after_at, awaiting FROM newest_writes WHERE commerce_id=?1 AND "
        "entity_type=?2 AND entity_id=?3");
    st.bind_all(commerce_id, entity_type, entity_id);
    std::optional<Stamp> newest;
    bool writer_known = false;
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        if (st.text(1) == kRowPart) writer_known = true;
        // Each write by its rank (Remembered::rank).
        std::optional<Stamp> stamp;
        const std::optional<std::string> received = st.opt_text(3);
        if (by_what_awaits_ranks_after && st.i64(5) != 0) {
            if (std::optional<std::string> after = st.opt_text(4)) stamp = Stamp(std::move(*after));
        } else if (st.i64(2) != 0 && received) {
            stamp = far_rank_time(*received, st.opt_text(4));
        } else {
            stamp = Stamp(st.text(0));
        }
        if (stamp && (!newest || *stamp > *newest)) newest = std::move(stamp);
    }
    // Without a remembered writer, the row's own date is its newest write
    // (newest_row_write gives the same).
    if (writer_known) return newest;
    TV_TRY_ASSIGN(const std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date || parse_time(now) == date->time()) return newest;
    if (!newest || *date > *newest) newest = date;
    return newest;
}

}  // namespace

Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view entity_type, std::string_view entity_id,
                                                 std::string_view now) {
    return newest_of_row(conn, commerce_id, entity_type, entity_id, now, false);
}

Result<std::optional<Stamp>> rank_known_of_row(db::Connection& conn, std::string_view commerce_id,
                                               std::string_view entity_type, std::string_view entity_id,
                                               std::string_view now) {
    return newest_of_row(conn, commerce_id, entity_type, entity_id, now, true);
}

Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view part, const WriteStamp& stamp) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (stored && !written_after(stamp, stored->view())) return false;
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, part, stamp, {}));
    return true;
}

namespace {

// Whether `incoming` ranks above the row's newest write; `writer` is the
// remembered one, if any. See claim_row_write.
Result<bool> ranks_above_row(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming, bool row_here,
                             const std::optional<Remembered>& writer) {
    std::optional<StoredStamp> newest;
    if (writer) {
        newest = writer->rank();
    } else if (row_here) {
        TV_TRY_ASSIGN(newest, newest_row_write(conn, commerce_id, entity_type, entity_id));
    }
    if (!newest) return true;
    // A row dated by its own date was written by a record of that stamp or
    // a later one: only a later stamp is newer.
    if (newest->record_id.empty()) return incoming.at > newest->at;
    return written_after(incoming, newest->view());
}

}  // namespace

Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming, bool row_here) {
    TV_TRY_ASSIGN(const std::optional<Remembered> writer,
                  remembered_write(conn, commerce_id, entity_type, entity_id, kRowPart));
    // The record that wrote the row, again: it writes a row that is not here
    // (its own write, pulled back where only its record was kept).
    if (writer && incoming.record_id == writer->write.record_id) return !row_here;
    TV_TRY_ASSIGN(const bool newer,
                  ranks_above_row(conn, commerce_id, entity_type, entity_id, incoming, row_here, writer));
    if (!newer) return false;
    TV_TRY(remember(conn, commerce_id, entity_type, entity_id, kRowPart, incoming, {}));
    return true;
}

Result<bool> claim_guarded_write(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                                 const RecordDates& dates, bool row_here) {
    TV_TRY_ASSIGN(const std::optional<Remembered> writer,
                  remembered_write(conn, op.commerce_id, op.entity_type, row_id, kRowPart));
    if (writer && op.id == writer->write.record_id) return !row_here;
    const WriteStamp rank = rank_of_record(op, dates);
    TV_TRY_ASSIGN(const bool newer,
                  ranks_above_row(conn, op.commerce_id, op.entity_type, row_id, rank, row_here, writer));
    const bool provisional = writer && writer->awaiting;
    if (!newer) {
        // Outranked by a write made here whose rank may yet fall: kept, to be
        // judged again once that write's verdict is known.
        if (provisional) {
            TV_TRY(db::execute(conn,
                               "INSERT OR IGNORE INTO set_aside_writes (id, commerce_id, entity_type, row_id, "
                               "entity_id, operation, payload, origin_device, created_at, received_at) VALUES "
                               "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                               op.id, op.commerce_id, op.entity_type, row_id, op.entity_id, op.operation,
                               op.payload, op.origin_device, op.created_at, op.received_at));
        }
        return false;
    }
    std::optional<std::string_view> received;
    bool awaiting = false;
    if (op.received_at) {
        received = *op.received_at;
    } else {
        // A write made here, taken again from what it set aside before its
        // record came back: its verdict is still to come.
        TV_TRY_ASSIGN(const auto own, db::query_i64(conn, "SELECT 1 FROM sync_operations WHERE id=?1", op.id));
        awaiting = own.has_value();
    }
    if (awaiting) {
        // Its rank may yet fall: the write it replaces waits beside what was
        // set aside, as under a write made here.
        TV_TRY(db::execute(conn, kSetAsideReplacedSql, op.commerce_id, op.entity_type, row_id));
    } else if (provisional) {
        // What the replaced write set aside ranks below it, and so below this one.
        TV_TRY(db::execute(conn, kForgetSetAsideSql, op.commerce_id, op.entity_type, row_id));
    }
    const bool far = !rank.stamp.empty();
    std::optional<std::string_view> after;
    if (dates.after) after = *dates.after;
    TV_TRY(remember(conn, op.commerce_id, op.entity_type, row_id, kRowPart, stamp_of(op),
                    {far, received, awaiting, &op, after}));
    return true;
}

Status note_refused_rank(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                         const RecordDates& dates) {
    const WriteStamp rank = rank_of_record(op, dates);
    TV_TRY_ASSIGN(const bool highest, claim_newest_write(conn, op.commerce_id, op.entity_type, row_id,
                                                         kRefusedPart, {rank.at, rank.record_id}));
    (void)highest;  // a lower refused rank lifts nothing more
    return {};
}

Status claim_own_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view part, const WriteStamp& stamp,
                       const PendingOp* record, std::optional<std::string_view> after) {
    TV_TRY_ASSIGN(const std::optional<StoredStamp> stored,
                  newest_write(conn, commerce_id, entity_type, entity_id, part));
    if (!stored || written_after(stamp, stored->view())) {
        const bool awaiting = awaits_verdict(entity_type, part);
        if (awaiting) TV_TRY(db::execute(conn, kSetAsideReplacedSql, commerce_id, entity_type, entity_id));
        return remember(conn, commerce_id, entity_type, entity_id, part, stamp,
                        {false, std::nullopt, awaiting, awaiting ? record : nullptr, after});
    }
    std::string t = "écriture locale non datée après la valeur qu'elle remplace : ";
    t.append(entity_type).append(" ").append(entity_id).append(" (").append(stamp.at.text()).append(")");
    return fail(CoreError::internal(std::move(t)));
}

}  // namespace tarveno::sync

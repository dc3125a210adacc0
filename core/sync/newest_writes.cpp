#include "core/sync/newest_writes.hpp"

#include <chrono>
#include <set>

#include "core/base/json_read.hpp"
#include "core/sync/entity_types.hpp"

namespace tarveno::sync {

bool written_after(const WriteStamp& a, const WriteStamp& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.depth != b.depth) return a.depth > b.depth;
    const Stamp& a_stamp = a.stamp.empty() ? a.at : a.stamp;
    const Stamp& b_stamp = b.stamp.empty() ? b.at : b.stamp;
    if (a_stamp != b_stamp) return a_stamp > b_stamp;
    return a.record_id > b.record_id;
}

int64_t seconds_ahead_of_clock(WideTime at) {
    return at.seconds_since(WideTime(now_utc()));
}

bool judged_far(std::string_view entity_type, std::string_view written_date, std::string_view received_at) {
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr || !type->far_ahead_guard) return false;
    const std::optional<WideTime> written = parse_wide_time(written_date);
    const std::optional<WideTime> received = parse_wide_time(received_at);
    if (!written || !received) return false;
    return written->seconds_since(*received) >= kFarAheadSeconds;
}

namespace {

bool guards_far_dates(std::string_view entity_type) {
    const EntityType* type = find_entity_type(entity_type);
    return type != nullptr && type->far_ahead_guard;
}

// The latest time at which a record received at `received` may rank.
WideTime rank_bound(WideTime received) {
    return received.plus(std::chrono::seconds(kFarAheadSeconds) - std::chrono::nanoseconds(1));
}

// No bound: a record without a reception time.
const WideTime kUnbounded = WideTime::last();

// A rank's time: `own` lifted just after each of `after`, then no later than
// `bound`; the record's stamp is kept beside a rank that differs from it.
// Every time is read over every date RFC 3339 can write, so that a record
// dated past what a time point holds is bounded as any other.
WriteStamp rank_at(const PendingOp& op, std::optional<WideTime> own,
                   std::initializer_list<std::optional<WideTime>> after, WideTime bound) {
    for (const std::optional<WideTime>& a : after) {
        if (a && (!own || a->plus(std::chrono::nanoseconds(1)) > *own)) own = a->plus(std::chrono::nanoseconds(1));
    }
    if (own && *own > bound) own = bound;
    if (!own || own == parse_wide_time(op.created_at)) return stamp_of(op);
    return {Stamp(format_rfc3339(*own)), op.id, Stamp(op.created_at)};
}

std::optional<WideTime> time_of(const std::optional<std::string>& text) {
    return text ? parse_wide_time(*text) : std::nullopt;
}

}  // namespace

WriteStamp rank_of_record(const PendingOp& op, const RecordDates& dates, const std::optional<NamedRank>& named,
                          const std::optional<WideTime>& cap) {
    const std::optional<WideTime> received = time_of(op.received_at);
    const bool far = op.received_at && judged_far(op.entity_type, dates.date, *op.received_at);
    std::optional<WideTime> own = far ? received : parse_wide_time(op.created_at);
    // A write made here whose date lies past its stamp (its clock read no
    // time that a stamp may take) may be judged far by that date and rank at
    // its reception, which is yet to come: it ranks meanwhile by its date.
    if (!op.received_at && own) {
        if (const std::optional<WideTime> date = parse_wide_time(dates.date); date && *date > *own) own = date;
    }
    WideTime bound = received && guards_far_dates(op.entity_type) ? rank_bound(*received) : kUnbounded;
    if (cap && *cap < bound) bound = *cap;
    const std::optional<WideTime> named_at = named ? named->at.time() : std::nullopt;
    WriteStamp rank = rank_at(op, own, {time_of(dates.after), named_at}, bound);
    // Cut by the bound to the instant of the write it names: above it still.
    if (named_at && rank.at.time() == named_at) rank.depth = named->depth + 1;
    return rank;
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

    std::optional<StoredStamp> kept;  // its rank in write_ranks, when kept there

    StoredStamp rank() const {
        if (kept) return *kept;
        // Remembered by an earlier version: a far write by its reception or
        // just after what it ranks after, any other by its stamp; bounded.
        PendingOp op;
        op.id = write.record_id;
        op.created_at = write.at.text();
        const std::optional<WideTime> received = time_of(received_at);
        const std::optional<WideTime> own = far && received ? received : write.at.time();
        const std::optional<WideTime> lift = far && received ? time_of(after) : std::nullopt;
        const WriteStamp r = rank_at(op, own, {lift}, received ? rank_bound(*received) : kUnbounded);
        return StoredStamp{r.at, write.record_id, r.stamp};
    }
};

// The rank kept for a record (write_ranks), if any, and whether it is the
// rank a write made here holds while its verdict is still to come.
struct Kept {
    StoredStamp rank;
    bool awaiting = false;
};

Result<std::optional<Kept>> kept_of(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view record_id) {
    db::Stmt st = conn.prepare(
        "SELECT rank_at, stamp, awaiting, named_depth FROM write_ranks WHERE commerce_id=?1 AND record_id=?2");
    st.bind_all(commerce_id, record_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<Kept>{};
    Stamp at(st.text(0));
    Stamp stamp(st.text(1));
    if (at == stamp) stamp = Stamp();
    return std::optional<Kept>(
        Kept{StoredStamp{std::move(at), std::string(record_id), std::move(stamp), st.i64(3)}, st.i64(2) != 0});
}

Result<std::optional<StoredStamp>> kept_rank(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view record_id) {
    TV_TRY_ASSIGN(std::optional<Kept> kept, kept_of(conn, commerce_id, record_id));
    if (!kept) return std::optional<StoredStamp>{};
    return std::optional<StoredStamp>(std::move(kept->rank));
}

// A remembered write, from a row of newest_writes whose first columns are
// written_at, record_id, far, received_at, awaiting and after_at.
Remembered remembered_from(db::Stmt& st) {
    return Remembered{StoredStamp{Stamp(st.text(0)), st.text(1)},
                      st.i64(2) != 0,
                      st.opt_text(3),
                      st.i64(4) != 0,
                      st.opt_text(5),
                      std::nullopt};
}

// Its rank as kept in write_ranks, for a type that guards against far dates.
Status read_kept_rank(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                      Remembered& r) {
    if (!guards_far_dates(entity_type) || r.write.record_id.empty()) return {};
    TV_TRY_ASSIGN(r.kept, kept_rank(conn, commerce_id, r.write.record_id));
    return {};
}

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
    Remembered r = remembered_from(st);
    TV_TRY(read_kept_rank(conn, commerce_id, entity_type, r));
    return std::optional<Remembered>(std::move(r));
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
    // The rank it held while it waited, then the rank it has.
    TV_TRY_ASSIGN(const std::optional<StoredStamp> held, kept_rank(conn, op.commerce_id, op.id));
    TV_TRY_ASSIGN(const StoredStamp rank, rank_here(conn, op, row_id, dates));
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
    const bool fell = held && written_after(held->view(), rank.view());
    // Its rank did not fall: what it set aside ranks below it for good.
    if (!fell) TV_TRY(db::execute(conn, kForgetSetAsideSql, op.commerce_id, op.entity_type, row_id));
    return fell;
}

Result<std::vector<PendingOp>> take_set_aside(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view entity_type, std::string_view row_id) {
    std::vector<PendingOp> ops;
    {
        db::Stmt st = conn.prepare(
            "SELECT id, entity_type, entity_id, operation, payload, origin_device, created_at, received_at FROM "
            "set_aside_writes WHERE commerce_id=?1 AND entity_type=?2 AND row_id=?3 ORDER BY created_at, id");
        st.bind_all(commerce_id, entity_type, row_id);
        TV_TRY_ASSIGN(ops, read_kept_records(st, commerce_id));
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
    // Each ranks, for the writes that name it, as it did while it waited.
    TV_TRY(db::execute(
        conn,
        "UPDATE write_ranks SET awaiting = 0 WHERE commerce_id=?1 AND awaiting = 1 AND NOT EXISTS "
        "(SELECT 1 FROM sync_operations o WHERE o.id=write_ranks.record_id AND o.synced_at IS NULL)",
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
// row is not here, or its date names no time that a time point holds.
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
    // A date that no time point holds (a clock gone past 2261) is no stamp
    // that any write could follow.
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

// The newest of the row's settled writes known here (newest_stamp_of_row),
// each by its rank: a write made here whose verdict is still to come does
// not count.
Result<std::optional<Stamp>> newest_of_row(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id,
                                           std::string_view now) {
    const bool guarded = guards_far_dates(entity_type);
    std::vector<Remembered> remembered;
    bool writer_known = false;
    {
        db::Stmt st = conn.prepare(
            "SELECT written_at, record_id, far, received_at, awaiting, after_at, part FROM newest_writes "
            "WHERE commerce_id=?1 AND entity_type=?2 AND entity_id=?3");
        st.bind_all(commerce_id, entity_type, entity_id);
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            if (st.text(6) == kRowPart) writer_known = true;
            remembered.push_back(remembered_from(st));
        }
    }
    std::optional<Stamp> newest;
    for (Remembered& r : remembered) {
        if (r.awaiting) continue;
        TV_TRY(read_kept_rank(conn, commerce_id, entity_type, r));
        Stamp at = r.rank().at;
        if (!newest || at > *newest) newest = std::move(at);
    }
    if (guarded) {
        // Every settled write of the row known here, taken or not.
        TV_TRY_ASSIGN(
            const std::optional<std::string> settled,
            db::query_text(conn,
                           "SELECT max(rank_at) FROM write_ranks WHERE commerce_id=?1 AND entity_type=?2 "
                           "AND row_id=?3 AND awaiting=0",
                           commerce_id, entity_type, entity_id));
        if (settled && (!newest || Stamp(*settled) > *newest)) newest = Stamp(*settled);
    }
    // Without a remembered writer, the row's own date is its newest write
    // (newest_row_write gives the same).
    if (writer_known) return newest;
    TV_TRY_ASSIGN(const std::optional<Stamp> date, own_date_of_row(conn, commerce_id, entity_type, entity_id));
    if (!date || parse_wide_time(now) == date->time()) return newest;
    if (!newest || *date > *newest) newest = date;
    return newest;
}

constexpr std::string_view kKeepRankSql =
    "INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting, "
    "named_depth) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(commerce_id, record_id) DO UPDATE SET "
    "rank_at=excluded.rank_at, awaiting=excluded.awaiting, named_depth=excluded.named_depth";

Status keep_rank(db::Connection& conn, const PendingOp& op, std::string_view row_id, const WriteStamp& rank,
                 bool awaiting) {
    return db::execute(conn, kKeepRankSql, op.commerce_id, op.id, op.entity_type, row_id, rank.at.text(),
                       op.created_at, int64_t{awaiting ? 1 : 0}, rank.depth);
}

}  // namespace

Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view entity_type, std::string_view entity_id,
                                                 std::string_view now) {
    return newest_of_row(conn, commerce_id, entity_type, entity_id, now);
}

Result<KnownOfRow> known_of_row(db::Connection& conn, std::string_view commerce_id,
                                std::string_view entity_type, std::string_view entity_id,
                                std::string_view now) {
    KnownOfRow known;
    TV_TRY_ASSIGN(known.settled, newest_of_row(conn, commerce_id, entity_type, entity_id, now));
    // What may be in the journal of them is named, last first: the records
    // that a later write dropped while a push carried them without an answer
    // (no longer in the outbox), down to the last record that left, which
    // names those before it (its id sorts after theirs). The records of the
    // row that waited to leave were dropped by this very write
    // (core/sync/outbox): they never leave, and are named by none. The
    // highest rank any of them can turn out to have bounds the rank held
    // meanwhile.
    {
        db::Stmt st = conn.prepare(
            "SELECT w.record_id, EXISTS (SELECT 1 FROM sync_operations o WHERE o.id = w.record_id) FROM "
            "write_ranks w WHERE w.commerce_id=?1 AND w.entity_type=?2 AND w.row_id=?3 AND w.awaiting=1 "
            "ORDER BY w.record_id DESC");
        st.bind_all(commerce_id, entity_type, entity_id);
        std::vector<std::string> dropped;
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            if (st.i64(1) != 0) {
                // The last that left comes first: the appliers read the
                // first kMostNamedRecords names.
                known.awaiting.push_back(st.text(0));
                break;
            }
            dropped.push_back(st.text(0));
        }
        for (std::string& id : dropped) {
            if (known.awaiting.size() >= kMostNamedRecords) break;
            known.awaiting.push_back(std::move(id));
        }
    }
    TV_TRY_ASSIGN(std::optional<std::string> highest,
                  db::query_text(conn,
                                 "SELECT max(rank_at) FROM write_ranks WHERE commerce_id=?1 AND entity_type=?2 "
                                 "AND row_id=?3 AND awaiting=1",
                                 commerce_id, entity_type, entity_id));
    if (highest) known.awaiting_rank = Stamp(std::move(*highest));
    return known;
}

Status forget_replaced_write(db::Connection& conn, std::string_view commerce_id, std::string_view record_id,
                             bool may_have_left) {
    TV_TRY(db::execute(conn, "DELETE FROM set_aside_writes WHERE id=?1 AND commerce_id=?2", record_id, commerce_id));
    if (may_have_left) return {};
    return db::execute(conn, "DELETE FROM write_ranks WHERE commerce_id=?1 AND record_id=?2 AND awaiting=1",
                       commerce_id, record_id);
}

Result<std::optional<WideTime>> rank_cap(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view record_id) {
    db::Stmt st = conn.prepare("SELECT cap_at, below_record FROM rank_caps WHERE commerce_id=?1 AND record_id=?2");
    st.bind_all(commerce_id, record_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<WideTime>{};
    if (const std::optional<std::string> at = st.opt_text(0)) return parse_wide_time(*at);
    const std::string below = st.text(1);
    TV_TRY_ASSIGN(const std::optional<Kept> namer, kept_of(conn, commerce_id, below));
    if (!namer || namer->awaiting) return std::optional<WideTime>{};
    const std::optional<WideTime> at = namer->rank.at.time();
    if (!at) return std::optional<WideTime>{};
    return std::optional<WideTime>(at->plus(-std::chrono::nanoseconds(1)));
}

namespace {

// Whether the record is ranked here for good: a cap no longer changes it.
Result<bool> ranked_for_good(db::Connection& conn, std::string_view commerce_id, std::string_view record_id) {
    TV_TRY_ASSIGN(const std::optional<Kept> kept, kept_of(conn, commerce_id, record_id));
    return kept && !kept->awaiting;
}

}  // namespace

Status cap_rank(db::Connection& conn, std::string_view commerce_id, std::string_view record_id, WideTime at) {
    TV_TRY_ASSIGN(const bool ranked, ranked_for_good(conn, commerce_id, record_id));
    if (ranked) return {};
    TV_TRY_ASSIGN(const std::optional<WideTime> cap, rank_cap(conn, commerce_id, record_id));
    if (cap && *cap <= at) return {};
    return db::execute(conn,
                       "INSERT INTO rank_caps (commerce_id, record_id, cap_at, below_record) VALUES (?1,?2,?3,NULL) "
                       "ON CONFLICT(commerce_id, record_id) DO UPDATE SET cap_at=excluded.cap_at, below_record=NULL",
                       commerce_id, record_id, format_rfc3339(at));
}

Status cap_below(db::Connection& conn, std::string_view commerce_id, std::string_view record_id,
                 std::string_view namer_id) {
    TV_TRY_ASSIGN(const bool ranked, ranked_for_good(conn, commerce_id, record_id));
    if (ranked) return {};
    return db::execute(conn,
                       "INSERT OR IGNORE INTO rank_caps (commerce_id, record_id, cap_at, below_record) "
                       "VALUES (?1,?2,NULL,?3)",
                       commerce_id, record_id, namer_id);
}

Result<StoredStamp> rank_here(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                              const RecordDates& dates) {
    TV_TRY_ASSIGN(std::optional<Kept> kept, kept_of(conn, op.commerce_id, op.id));
    if (!op.received_at) {
        // A write made here, its record not back yet: the rank it holds meanwhile.
        if (kept) return std::move(kept->rank);
        const WriteStamp own = rank_of_record(op, dates);
        return StoredStamp{own.at, op.id, own.stamp, own.depth};
    }
    if (kept && !kept->awaiting) return std::move(kept->rank);
    // The records it names, each by its rank once settled here (they reach
    // every installation before it or with it); one that never reached the
    // journal is passed over.
    std::optional<NamedRank> named;
    std::set<std::string_view> unranked;
    for (size_t i = 0; i < dates.named.size() && i < kMostNamedRecords; ++i) {
        db::Stmt st = conn.prepare(
            "SELECT rank_at, named_depth FROM write_ranks WHERE commerce_id=?1 AND record_id=?2 AND awaiting=0");
        st.bind_all(op.commerce_id, dates.named[i]);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) {
            unranked.insert(dates.named[i]);
            continue;
        }
        NamedRank r{Stamp(st.text(0)), st.i64(1)};
        if (!named || r.at > named->at || (r.at == named->at && r.depth > named->depth)) named = std::move(r);
    }
    TV_TRY_ASSIGN(const std::optional<WideTime> cap, rank_cap(conn, op.commerce_id, op.id));
    const WriteStamp rank = rank_of_record(op, dates, named, cap);
    TV_TRY(keep_rank(conn, op, row_id, rank, false));
    // A record that it names and that is not ranked here yet (refused on its
    // way, to be taken later, or never) ranks below it once it comes.
    if (const std::optional<WideTime> at = rank.at.time()) {
        for (size_t i = 0; i < dates.named.size() && i < kMostNamedRecords; ++i) {
            if (!unranked.contains(dates.named[i])) continue;
            TV_TRY(cap_rank(conn, op.commerce_id, dates.named[i], at->plus(-std::chrono::nanoseconds(1))));
        }
    }
    return StoredStamp{rank.at, op.id, rank.stamp, rank.depth};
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
// remembered one, if any. See claim_row_write. `bound`, for a record of a row
// that guards against far dates, is the latest rank it may have: a write that
// an earlier version remembered with no reception time (or the row's own
// date) ranks, beside it, no later than that bound, as it would were its
// reception known (it reached this installation before this record's
// writer, whose stamp passed it, wrote).
Result<bool> ranks_above_row(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view entity_id, const WriteStamp& incoming, bool row_here,
                             const std::optional<Remembered>& writer,
                             const std::optional<Stamp>& bound = std::nullopt) {
    std::optional<StoredStamp> newest;
    bool unbounded = false;
    if (writer) {
        newest = writer->rank();
        unbounded = !writer->kept && !writer->received_at && !writer->awaiting;
    } else if (row_here) {
        TV_TRY_ASSIGN(newest, newest_row_write(conn, commerce_id, entity_type, entity_id));
        unbounded = true;
    }
    if (!newest) return true;
    if (bound && unbounded && newest->at > *bound) {
        const Stamp incoming_stamp = incoming.stamp.empty() ? incoming.at : incoming.stamp;
        if (newest->record_id.empty()) return incoming.at == *bound && incoming_stamp > newest->at;
        newest = StoredStamp{*bound, newest->record_id, newest->at};
    }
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
    TV_TRY_ASSIGN(const StoredStamp ranked, rank_here(conn, op, row_id, dates));
    const WriteStamp rank = ranked.view();
    std::optional<Stamp> bound;
    if (const std::optional<WideTime> received = time_of(op.received_at))
        bound = Stamp(format_rfc3339(rank_bound(*received)));
    TV_TRY_ASSIGN(const bool newer, ranks_above_row(conn, op.commerce_id, op.entity_type, row_id, rank,
                                                    row_here, writer, bound));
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
    TV_TRY_ASSIGN(const StoredStamp ranked, rank_here(conn, op, row_id, dates));
    const WriteStamp rank = ranked.view();
    TV_TRY_ASSIGN(const bool highest, claim_newest_write(conn, op.commerce_id, op.entity_type, row_id,
                                                         kRefusedPart, {rank.at, rank.record_id}));
    (void)highest;  // a lower refused rank lifts nothing more
    return {};
}

namespace {

// The row's date that a record made here carries (its payload's updated_at),
// or the empty text.
std::string own_date_of_record(const PendingOp& op) {
    if (!op.payload) return {};
    const auto read = read_json_value(*op.payload);
    if (!read || !read->is_object()) return {};
    const auto it = read->find("updated_at");
    return it != read->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status claim_own_write(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                       std::string_view entity_id, std::string_view part, const WriteStamp& stamp,
                       const PendingOp* record, const KnownOfRow* known) {
    const bool awaiting = awaits_verdict(entity_type, part);
    // Waiting for its verdict, it ranks at the highest rank it can turn out
    // to have: above the writes made here that it names.
    WriteStamp rank = stamp;
    if (awaiting && record != nullptr) {
        PendingOp own = *record;
        own.received_at.reset();
        RecordDates dates;
        dates.date = own_date_of_record(own);
        if (known && known->settled) dates.after = known->settled->text();
        std::optional<NamedRank> named;
        if (known && known->awaiting_rank) named = NamedRank{*known->awaiting_rank};
        rank = rank_of_record(own, dates, named);
        rank.record_id = record->id;
    }
    TV_TRY_ASSIGN(const std::optional<Remembered> stored,
                  remembered_write(conn, commerce_id, entity_type, entity_id, part));
    const bool outranks =
        !stored || (stored->awaiting && awaiting) || written_after(rank, stored->rank().view());
    if (outranks) {
        if (awaiting) {
            TV_TRY(db::execute(conn, kSetAsideReplacedSql, commerce_id, entity_type, entity_id));
            if (record != nullptr) TV_TRY(keep_rank(conn, *record, entity_id, rank, true));
        }
        std::optional<std::string_view> after;
        if (known && known->settled) after = known->settled->text();
        return remember(conn, commerce_id, entity_type, entity_id, part, stamp,
                        {false, std::nullopt, awaiting, awaiting ? record : nullptr, after});
    }
    std::string t = "écriture locale non datée après la valeur qu'elle remplace : ";
    t.append(entity_type).append(" ").append(entity_id).append(" (").append(stamp.at.text()).append(")");
    return fail(CoreError::internal(std::move(t)));
}

}  // namespace tarveno::sync

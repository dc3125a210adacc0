#include "core/sync/outbox.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/commerce/refs.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/write_clock.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kInsertSql =
    "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
    "origin_device, "
    "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kPendingSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at FROM "
    "sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL ORDER BY created_at, id LIMIT ?2";
// The two halves of a push batch, each walking its own partial index in its
// ORDER BY: records never refused in the order they were made, refused ones
// by the time at which they may go again. A record's rowid is the order in
// which its till made it: append_sync_op_with_id is the only writer of the
// table and appends one row at a time, and SQLite gives a new row a rowid
// above every rowid in the table (the table never comes near the largest
// rowid); a write is made after the writes it names, so each rowid is above
// those of the records it names. The order survives what the server does to
// its file: VACUUM and VACUUM INTO keep the rowids of a table that has
// indexes (this one has several), the online backup copies pages, and a
// restore installs the uploaded file as it is. Each listing gives the rowid
// last.
constexpr std::string_view kUnrefusedSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, rowid FROM "
    "sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL AND retry_at IS NULL "
    "ORDER BY rowid LIMIT ?2";
constexpr std::string_view kRefusedDueSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, rowid FROM "
    "sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL AND retry_at IS NOT NULL "
    "AND retry_at <= ?3 ORDER BY retry_at, created_at, id LIMIT ?2";
// Refused records whose time to go again lies further ahead than the longest
// wait that a refusal sets (?3): a clock that ran ahead set it, and has been
// set right since.
constexpr std::string_view kRefusedSetAheadSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, rowid FROM "
    "sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL AND retry_at IS NOT NULL "
    "AND retry_at > ?3 ORDER BY retry_at, created_at, id LIMIT ?2";
constexpr std::string_view kHasUnrefusedSql =
    "SELECT 1 FROM sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL AND retry_at IS NULL "
    "LIMIT 1";
// A refusal is an answer: a record whose push waited for it is known not to
// have left (a mark of an earlier push that ended without an answer stays).
constexpr std::string_view kMarkRefusedSql =
    "UPDATE sync_operations SET retry_at = ?3, push_unanswered = CASE WHEN push_unanswered = 1 THEN 0 ELSE "
    "push_unanswered END WHERE id = ?1 AND commerce_id = ?2 AND synced_at IS NULL";
// A record handed to a push waits for its answer (1); one handed again while
// it still waits had a push that ended without an answer about it, and may
// be in the journal (2, kept).
constexpr std::string_view kHandedSql =
    "UPDATE sync_operations SET push_unanswered = CASE WHEN push_unanswered = 0 THEN 1 ELSE 2 END WHERE id = ?1";
// The records of a row made here that wait to leave, of a type whose write
// replaces them (the index's condition, repeated for SQLite to use it).
constexpr std::string_view kWaitingOfRowSql =
    "SELECT id, push_unanswered, payload FROM sync_operations WHERE commerce_id = ?1 AND entity_type = ?2 AND "
    "entity_id = ?3 AND synced_at IS NULL AND operation <> 'delete' AND entity_type IN ('setting', 'account', "
    "'membership')";
constexpr std::string_view kMarkSql =
    "UPDATE sync_operations SET synced_at = ?2 WHERE id = ?1 AND synced_at IS NULL";
constexpr std::string_view kHeartbeatSql =
    "INSERT INTO sync_heartbeat (commerce_id, last_sync_at) VALUES (?1, ?2) ON CONFLICT(commerce_id) DO "
    "UPDATE SET "
    "last_sync_at=excluded.last_sync_at";
constexpr std::string_view kLastSyncSql = "SELECT last_sync_at FROM sync_heartbeat WHERE commerce_id=?1";

// Whether a peer applies a record of this type and operation: a type of the
// table, and an operation that it applies (a delete, one that it does not
// refuse).
bool is_synchronised(std::string_view entity_type, std::string_view operation) {
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr) return false;
    if (operation == "delete") return type->on_delete != DeleteRule::Refused;
    return type->applier_for(operation) != nullptr;
}

// The part of its row whose newest write a record replaces, if it is one
// that is kept by its newest write.
std::optional<std::string_view> value_written(std::string_view entity_type, std::string_view operation) {
    if (operation == "delete") return kDeletedPart;
    if (operation == "due_date") return kDueDatePart;
    if (entity_type == "membership_perms") return kWholeValue;
    if (entity_type == "sync_conflict" && operation == "resolve") return kWholeValue;
    if (writes_whole_row(entity_type)) return kRowPart;
    return std::nullopt;
}
}  // namespace

namespace {

// The payload object with what its write ranks after (kWrittenAfterKey,
// kWrittenAfterRecordsKey), its keys in byte order as every payload's.
Result<std::string> payload_with_written_after(std::string_view payload, const KnownOfRow& known) {
    auto read = read_json_value(payload);
    if (!read || !read->is_object()) {
        return fail(CoreError::internal("payload d'une écriture illisible : " + std::string(payload)));
    }
    if (known.settled) (*read)[kWrittenAfterKey] = known.settled->text();
    if (!known.awaiting.empty()) (*read)[kWrittenAfterRecordsKey] = known.awaiting;
    return dump_json(*read);
}

// The id of a record that names `named` (writes made here whose verdict is
// still to come): the journal gives records of one reception in the order of
// their ids, and every installation ranks a record after those it names, so
// its id sorts after theirs. Their largest id, its upper half counted one up,
// then a random lower half.
std::string id_after(const std::vector<std::string>& named) {
    std::string id = new_prefixed_id("SYN-");
    const auto last = std::max_element(named.begin(), named.end());
    if (last == named.end() || id > *last) return id;
    const std::string_view prefix = "SYN-";
    const bool ours = last->size() == prefix.size() + 32 && last->starts_with(prefix) &&
                      std::all_of(last->begin() + 4, last->end(),
                                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (ours) {
        std::string next = last->substr(0, prefix.size() + 16);
        for (size_t i = next.size(); i-- > prefix.size();) {
            char& c = next[i];
            if (c == 'f') {
                c = '0';
                continue;
            }
            c = c == '9' ? 'a' : static_cast<char>(c + 1);
            return next + id.substr(prefix.size() + 16);
        }
    }
    // An id of another form, or the last of its length: a longer one.
    return *last + id.substr(prefix.size(), 16);
}

// What the write made now takes over from the records it replaces: their
// ids, the newest settled write of the row that they ranked after (their
// kWrittenAfterKey), which ranks below it too, and the records that they
// named (kWrittenAfterRecordsKey): earlier writes of the row that they had
// replaced in turn, however many replacements deep, or that may be in the
// journal. A restore of an earlier copy of the file can bring any of them
// back to leave after this write; named by it, each ranks below it on every
// installation.
struct Replaced {
    std::vector<std::string> ids;
    std::optional<Stamp> after;
    std::vector<std::string> named;
};

// The records of the row made here that wait to leave: the write made now
// carries the whole row and replaces them, so they are dropped and never
// leave after it. One that a push carried without an answer about it may be
// in the journal: it stays known as a write whose verdict is to come, and
// the write made now names it (known_of_row).
Result<Replaced> drop_replaced_writes(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view entity_type, std::string_view entity_id) {
    struct Waiting {
        std::string id;
        bool may_have_left;
        std::optional<std::string> payload;
    };
    std::vector<Waiting> waiting;
    {
        db::Stmt st = conn.prepare(kWaitingOfRowSql);
        st.bind_all(commerce_id, entity_type, entity_id);
        while (true) {
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) break;
            waiting.push_back({st.text(0), st.i64(1) != 0, st.opt_text(2)});
        }
    }
    Replaced replaced;
    for (Waiting& w : waiting) {
        TV_TRY(db::execute(conn, "DELETE FROM sync_operations WHERE id = ?1", w.id));
        TV_TRY(forget_replaced_write(conn, commerce_id, w.id, w.may_have_left));
        if (w.payload) {
            const auto read = read_json_value(*w.payload);
            if (read && read->is_object()) {
                const auto it = read->find(kWrittenAfterKey);
                if (it != read->end() && it->is_string()) {
                    Stamp after(it->get<std::string>());
                    if (!replaced.after || after > *replaced.after) replaced.after = std::move(after);
                }
                const auto names = read->find(kWrittenAfterRecordsKey);
                if (names != read->end() && names->is_array()) {
                    for (const auto& name : *names) {
                        if (name.is_string()) replaced.named.push_back(name.get<std::string>());
                    }
                }
            }
        }
        replaced.ids.push_back(std::move(w.id));
    }
    return replaced;
}

}  // namespace

Result<AppendedOp> append_sync_op_with_id(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id,
                                           std::string_view operation,
                                           std::optional<std::string_view> payload,
                                           std::optional<std::string_view> origin_device,
                                           std::string_view now, const std::optional<Stamp>& after) {
    if (!is_synchronised(entity_type, operation)) {
        std::string t = "modification non synchronisable : ";
        t.append(entity_type).append("/").append(operation);
        return fail(CoreError::internal(std::move(t)));
    }
    // A value kept by its newest write is replaced by a write stamped after
    // every write of its row known here, whatever the clocks: for a row
    // written whole, the newest stamp by which its peers judge the write
    // (newest_row_write).
    const std::optional<std::string_view> part = value_written(entity_type, operation);
    // A write of a row that guards against far dates ranks after what its
    // writer knew of the row: the newest settled write, which also lifts its
    // stamp, and the writes made here whose verdict is still to come, which
    // it names instead, so that no far stamp passes to it
    // (core/sync/newest_writes).
    const bool guarded = part && awaits_verdict(entity_type, *part);
    std::optional<Stamp> replaced = after;
    KnownOfRow known;
    Replaced dropped;
    if (guarded) {
        TV_TRY_ASSIGN(dropped, drop_replaced_writes(conn, commerce_id, entity_type, entity_id));
        TV_TRY_ASSIGN(known, known_of_row(conn, commerce_id, entity_type, entity_id, now));
        // It ranks after what they ranked after: the value that the first
        // of them replaced, which no longer counts as settled here once a
        // write made here replaced it.
        if (dropped.after && (!known.settled || *dropped.after > *known.settled)) known.settled = dropped.after;
        // The records it drops are named too, and those they named: a
        // restore of an earlier copy of the file can bring one back to leave
        // after it, and it then ranks below this write on every
        // installation. The latest writes come first (a backup restored
        // is most likely a recent one); the appliers read the first
        // kMostNamedRecords names.
        for (const std::vector<std::string>* names : {&dropped.ids, &dropped.named}) {
            for (const std::string& gone : *names) {
                if (known.awaiting.size() >= kMostNamedRecords) break;
                if (std::find(known.awaiting.begin(), known.awaiting.end(), gone) == known.awaiting.end())
                    known.awaiting.push_back(gone);
            }
        }
        if (known.settled && (!replaced || *known.settled > *replaced)) replaced = known.settled;
    } else if (part) {
        TV_TRY_ASSIGN(const std::optional<Stamp> of_row,
                      newest_stamp_of_row(conn, commerce_id, entity_type, entity_id, now));
        if (of_row && (!replaced || *of_row > *replaced)) replaced = of_row;
    }
    TV_TRY_ASSIGN(Stamp stamp, write_stamp(conn, now, replaced));
    std::string id = known.awaiting.empty() ? new_prefixed_id("SYN-") : id_after(known.awaiting);
    std::optional<std::string> carried;
    if (guarded && payload && (known.settled || !known.awaiting.empty())) {
        TV_TRY_ASSIGN(carried, payload_with_written_after(*payload, known));
        payload = *carried;
    }
    db::Stmt st = conn.prepare(kInsertSql);
    st.bind(1, id).bind(2, commerce_id).bind(3, entity_type).bind(4, entity_id).bind(5, operation);
    st.bind(6, payload).bind(7, origin_device).bind(8, stamp);
    TV_TRY(st.run());
    if (!part) return AppendedOp{std::move(id), std::move(stamp)};
    if (!guarded) {
        TV_TRY(claim_own_write(conn, commerce_id, entity_type, entity_id, *part, {stamp, id}));
        return AppendedOp{std::move(id), std::move(stamp)};
    }
    // Only a write whose verdict is to come keeps its record beside its stamp.
    PendingOp record{id,
                     std::string(commerce_id),
                     std::string(entity_type),
                     std::string(entity_id),
                     std::string(operation),
                     payload ? std::optional<std::string>(*payload) : std::nullopt,
                     origin_device ? std::optional<std::string>(*origin_device) : std::nullopt,
                     stamp.text()};
    TV_TRY(claim_own_write(conn, commerce_id, entity_type, entity_id, *part, {stamp, id}, &record, &known));
    // A write of this till that it replaces ranks below it everywhere: it
    // is not kept to be judged again should this one turn out far.
    for (const std::string& gone : dropped.ids) TV_TRY(forget_replaced_write(conn, commerce_id, gone, true));
    return AppendedOp{std::move(id), std::move(stamp)};
}

Status append_sync_op(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                      std::string_view entity_id, std::string_view operation,
                      std::optional<std::string_view> payload, std::optional<std::string_view> origin_device,
                      std::string_view now) {
    TV_TRY(append_sync_op_with_id(conn, commerce_id, entity_type, entity_id, operation, payload,
                                  origin_device, now));
    return {};
}

Result<std::string> get_device_id(db::Connection& conn) {
    return read_device_id(conn);
}

const PendingOp& in_stamp_form(const PendingOp& op, std::optional<PendingOp>& copy) {
    std::string created_at = tarveno::in_stamp_form(op.created_at);
    std::optional<std::string> received_at;
    if (op.received_at) {
        received_at = tarveno::in_stamp_form(*op.received_at);
        // A stamp that no clock read is taken as the record's reception
        // (core/sync/write_clock).
        const std::optional<WideTime> stamp = parse_wide_time(created_at);
        const std::optional<WideTime> received = parse_wide_time(*received_at);
        if (stamp && received && read_at_reception(op.entity_type, *stamp, *received)) created_at = *received_at;
    }
    if (created_at == op.created_at && received_at == op.received_at) return op;
    copy = op;
    copy->created_at = std::move(created_at);
    copy->received_at = std::move(received_at);
    return *copy;
}

namespace {

// Reads one row of a listing of change records.
Result<PendingOp> read_pending_op(db::Stmt& st) {
    RowCursor row(st);
    PendingOp op;
    op.id = row.text();
    op.commerce_id = row.text();
    op.entity_type = row.text();
    op.entity_id = row.text();
    op.operation = row.text();
    // A payload that an older version wrote with bytes that are not UTF-8
    // (an error text it quoted) is pushed repaired rather than blocking
    // every later record of the commerce.
    op.payload = row.opt_lossy_text();
    op.origin_device = row.opt_text();
    op.created_at = row.text();
    if (!row.ok()) return fail(*row.error());
    return op;
}

// Appends the rows of a bound listing of change records to `ops`.
Status read_pending_ops(db::Stmt& st, std::vector<PendingOp>& ops) {
    while (true) {
        TV_TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        TV_TRY_ASSIGN(PendingOp op, read_pending_op(st));
        ops.push_back(std::move(op));
    }
    return {};
}

// A record listed for a push, with the order in which it was made (its
// rowid).
struct Listed {
    PendingOp op;
    int64_t made = 0;
};

// Reads one row of a push listing: a record, then its rowid.
Result<Listed> read_listed(db::Stmt& st) {
    TV_TRY_ASSIGN(PendingOp op, read_pending_op(st));
    return Listed{std::move(op), st.i64(8)};
}

// The bytes of a listed record in a push body, its comma included.
size_t listed_bytes(const Listed& l) {
    return push_record_bytes(l.op) + 1;
}

// Appends the rows of a bound push listing to `ops` while they fit in `room`
// bytes (counted down), the first one whatever its size when `ops` is
// empty. Gives whether the listing stopped at a record that did not fit.
Result<bool> read_listed_within(db::Stmt& st, std::vector<Listed>& ops, size_t& room) {
    while (true) {
        TV_TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) return false;
        TV_TRY_ASSIGN(Listed listed, read_listed(st));
        const size_t bytes = listed_bytes(listed);
        if (bytes > room && !ops.empty()) return true;
        room = bytes > room ? 0 : room - bytes;
        ops.push_back(std::move(listed));
    }
}

}  // namespace

Result<std::vector<PendingOp>> list_pending_sync_ops(db::Connection& conn, std::string_view commerce_id,
                                                     int64_t limit) {
    db::Stmt st = conn.prepare(kPendingSql);
    st.bind(1, commerce_id).bind(2, limit);
    std::vector<PendingOp> ops;
    TV_TRY(read_pending_ops(st, ops));
    return ops;
}

Result<std::vector<PendingOp>> read_kept_records(db::Stmt& st, std::string_view commerce_id) {
    std::vector<PendingOp> ops;
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        PendingOp op;
        op.id = st.text(0);
        op.commerce_id = std::string(commerce_id);
        op.entity_type = st.text(1);
        op.entity_id = st.text(2);
        op.operation = st.text(3);
        op.payload = st.opt_text(4);
        op.origin_device = st.opt_text(5);
        op.created_at = st.text(6);
        op.received_at = st.opt_text(7);
        ops.push_back(std::move(op));
    }
    return ops;
}

size_t push_record_bytes(const PendingOp& op) {
    // {"id":"…","commerce_id":"…",…}: the keys, colons and commas are fixed.
    constexpr std::string_view kFixed =
        R"({"id":,"commerce_id":,"entity_type":,"entity_id":,"operation":,"payload":,"origin_device":,"created_at":})";
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? json_string_size(*v) : 4; };
    return kFixed.size() + json_string_size(op.id) + json_string_size(op.commerce_id) +
           json_string_size(op.entity_type) + json_string_size(op.entity_id) + json_string_size(op.operation) +
           text_or_null(op.payload) + text_or_null(op.origin_device) + json_string_size(op.created_at);
}

Result<std::vector<PendingOp>> list_push_batch(db::Connection& conn, std::string_view commerce_id, int64_t limit,
                                               std::string_view now, size_t max_bytes) {
    std::vector<Listed> listed;
    constexpr size_t kEnvelope = std::string_view(R"({"ops":[]})").size();
    size_t room = max_bytes > kEnvelope ? max_bytes - kEnvelope + 1 : 1;  // the last record has no comma
    {
        db::Stmt st = conn.prepare(kUnrefusedSql);
        st.bind(1, commerce_id).bind(2, limit);
        TV_TRY_ASSIGN(bool full, read_listed_within(st, listed, room));
        const int64_t left = limit - static_cast<int64_t>(listed.size());
        if (!full && left > 0) {
            db::Stmt due = conn.prepare(kRefusedDueSql);
            due.bind(1, commerce_id).bind(2, left).bind(3, now);
            TV_TRY_ASSIGN(full, read_listed_within(due, listed, room));
        }
        // A wait longer than any that a refusal sets was set by a clock
        // ahead (one past 2261 too): it has passed.
        const int64_t still_left = limit - static_cast<int64_t>(listed.size());
        const std::optional<TimePoint> clock = parse_time(now);
        if (!full && still_left > 0 && clock) {
            db::Stmt ahead = conn.prepare(kRefusedSetAheadSql);
            ahead.bind(1, commerce_id).bind(2, still_left).bind(3, format_rfc3339(*clock + kRefusedRetryLongest));
            TV_TRY(read_listed_within(ahead, listed, room));
        }
    }
    // Sent in the order the records were made: a write after those it names
    // that go with it, whatever their stamps.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.made < b.made; });
    std::vector<PendingOp> ops;
    ops.reserve(listed.size());
    for (Listed& l : listed) ops.push_back(std::move(l.op));
    return ops;
}

Result<std::vector<PendingOp>> take_push_batch(db::Connection& conn, std::string_view commerce_id, int64_t limit,
                                               std::string_view now, size_t max_bytes) {
    // Listed and marked in one write transaction: a write that drops a
    // record of its row either sees it handed to this push, or drops it
    // before the push lists it.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(std::vector<PendingOp> batch, list_push_batch(conn, commerce_id, limit, now, max_bytes));
    for (const PendingOp& op : batch) TV_TRY(db::execute(conn, kHandedSql, op.id));
    TV_TRY(txn.commit());
    return batch;
}

Result<bool> has_unrefused_pending_sync_ops(db::Connection& conn, std::string_view commerce_id) {
    db::Stmt st = conn.prepare(kHasUnrefusedSql);
    st.bind(1, commerce_id);
    return st.step();
}

Status mark_sync_op_refused(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                            std::string_view retry_at) {
    db::Stmt st = conn.prepare(kMarkRefusedSql);
    st.bind(1, id).bind(2, commerce_id).bind(3, retry_at);
    TV_TRY(st.run());
    if (conn.changes() != 0) return {};
    // Dropped while its push was under way (a later write of its row
    // replaced it): refused, it never reaches the journal.
    TV_TRY_ASSIGN(const auto kept, db::query_i64(conn, "SELECT 1 FROM sync_operations WHERE id = ?1", id));
    if (kept) return {};
    return forget_replaced_write(conn, commerce_id, id, false);
}

Result<int64_t> mark_sync_ops_synced(db::Connection& conn, std::span<const std::string> ids,
                                     std::string_view synced_at) {
    int64_t changed = 0;
    for (const std::string& id : ids) {
        db::Stmt st = conn.prepare(kMarkSql);
        st.bind(1, id).bind(2, synced_at);
        TV_TRY(st.run());
        changed += conn.changes();
    }
    return changed;
}

void touch_sync_heartbeat(db::Connection& conn, std::string_view commerce_id, std::string_view now) {
    db::Stmt st = conn.prepare(kHeartbeatSql);
    st.bind(1, commerce_id).bind(2, now);
    (void)st.run();
}

Result<std::optional<std::string>> read_last_sync_at(db::Connection& conn, std::string_view commerce_id) {
    db::Stmt st = conn.prepare(kLastSyncSql);
    auto r = query_last_sync_at(st, commerce_id);
    if (r) return std::optional<std::string>(std::move(*r));
    if (is_no_row_error(r.error())) return std::optional<std::string>{};
    return fail(std::move(r).error());
}

Result<AppendedOp> capture_delete_with_id(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view entity_type, std::string_view entity_id,
                                          std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    // The row stays deleted here: a write of it made before the delete and
    // pulled back later changes nothing (the record is claimed as the newest
    // deletion of the row when it is appended).
    return append_sync_op_with_id(conn, commerce_id, entity_type, entity_id, "delete", std::nullopt, device, now);
}

Status capture_delete(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                      std::string_view entity_id, std::string_view now) {
    TV_TRY(capture_delete_with_id(conn, commerce_id, entity_type, entity_id, now));
    return {};
}

}  // namespace tarveno::sync

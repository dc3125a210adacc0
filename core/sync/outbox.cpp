#include "core/sync/outbox.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <unordered_set>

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
constexpr std::string_view kPendingByIdSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, rowid FROM "
    "sync_operations WHERE id = ?1 AND commerce_id = ?2 AND synced_at IS NULL";
// The refused records of one row made first, none made after rowid ?4.
constexpr std::string_view kRefusedOfRowSql =
    "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, rowid FROM "
    "sync_operations WHERE commerce_id = ?1 AND entity_type = ?2 AND entity_id = ?3 AND synced_at IS NULL "
    "AND retry_at IS NOT NULL AND rowid <= ?4 ORDER BY rowid LIMIT ?5";
constexpr std::string_view kHasUnrefusedSql =
    "SELECT 1 FROM sync_operations WHERE commerce_id = ?1 AND synced_at IS NULL AND retry_at IS NULL "
    "LIMIT 1";
constexpr std::string_view kMarkRefusedSql =
    "UPDATE sync_operations SET retry_at = ?3 WHERE id = ?1 AND commerce_id = ?2 AND synced_at IS NULL";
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
    if (guarded) {
        TV_TRY_ASSIGN(known, known_of_row(conn, commerce_id, entity_type, entity_id, now));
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
        // A stamp beyond reach of the record's reception is no clock's
        // reading: the record is stamped at its reception (core/sync/write_clock).
        const std::optional<WideTime> stamp = parse_wide_time(created_at);
        const std::optional<WideTime> received = parse_wide_time(*received_at);
        if (stamp && received && !within_reach(*stamp, *received)) created_at = *received_at;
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

namespace {

// The records that a pending write names (kWrittenAfterRecordsKey): writes
// of its row made here before it whose verdict was still to come. Read up
// to as many as an applier reads.
// Whether a record may name any: a write of a row whose writes await their
// verdict, its payload holding the key.
bool may_name_records(const PendingOp& op) {
    return op.payload && awaits_verdict(op.entity_type, kRowPart) &&
           op.payload->find(kWrittenAfterRecordsKey) != std::string::npos;
}

std::vector<std::string> named_records(const PendingOp& op) {
    std::vector<std::string> named;
    if (!may_name_records(op)) return named;
    auto read = read_json_value(*op.payload);
    if (!read || !read->is_object()) return named;
    const auto it = read->find(kWrittenAfterRecordsKey);
    if (it == read->end() || !it->is_array()) return named;
    for (const nlohmann::json& id : *it) {
        if (named.size() == kMostNamedRecords) break;
        if (id.is_string()) named.push_back(id.get<std::string>());
    }
    return named;
}

// The batch in capture order (created_at, then id).
void sort_in_capture_order(std::vector<PendingOp>& ops) {
    std::sort(ops.begin(), ops.end(), [](const PendingOp& a, const PendingOp& b) {
        return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
    });
}

// How far the walk of one row's named records went in a batch.
struct RowWalk {
    bool none_refused = false;  // the row has no refused record to bring
    size_t joined = 0;          // refused records of the row brought in by their names
    size_t bytes = 0;           // and their bytes
    bool cut = false;           // stopped: the row's refused records made first come instead
};

using RowKey = std::pair<std::string, std::string>;  // entity_type, entity_id

// Whether `row` has a refused record pending made no later than `last_made`.
Result<bool> has_refused(db::Connection& conn, std::string_view commerce_id, const RowKey& row,
                         int64_t last_made) {
    db::Stmt st = conn.prepare(kRefusedOfRowSql);
    st.bind(1, commerce_id).bind(2, row.first).bind(3, row.second).bind(4, last_made).bind(5, int64_t{1});
    return st.step();
}

// Appends the refused records of `row` made first, none made after the
// batch's last listed record (`last_made`), to `ops`, unless they are in
// `seen`: `limit` of them, or fewer once they hold more than `room` bytes.
Status with_refused_made_first(db::Connection& conn, std::string_view commerce_id, const RowKey& row,
                               int64_t last_made, size_t limit, size_t room, std::vector<Listed>& ops,
                               std::unordered_set<std::string>& seen) {
    db::Stmt st = conn.prepare(kRefusedOfRowSql);
    st.bind(1, commerce_id).bind(2, row.first).bind(3, row.second).bind(4, last_made);
    st.bind(5, static_cast<int64_t>(limit));
    size_t bytes = 0;
    while (bytes <= room) {
        TV_TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        TV_TRY_ASSIGN(Listed listed, read_listed(st));
        bytes += listed_bytes(listed);
        if (seen.insert(listed.op.id).second) ops.push_back(std::move(listed));
    }
    return {};
}

// A write goes in the push of the writes it names, or after it: the journal
// never holds a write before those it names, so that every installation
// ranks it with them known. `ops` are the records never refused made first
// (every one made before the last of them), then refused ones due (listed
// only when every record never refused is). A till makes a write after the
// writes it names, each of its own row, so the records never refused that a
// record of `ops` names are in `ops` already; only refused ones still
// pending join it, through the names of the records that bring them,
// whatever their stamps or their time to go again (the names of a row
// without refused records are not read).
// The batch is then cut in the order the records were made to `limit`
// records and `room` bytes (yet one record): every prefix of that order
// keeps the records that its records name.
//
// A chain of refused writes of one row can be longer than a page. A row's
// walk stops once it has brought `limit` records or more than `room` bytes;
// that row's refused records made first (up to the last record of `ops`)
// come instead, read in the order they were made through their index. They
// keep the records they name (each names a refused record of the row made
// before it, or a record never refused made before the last of `ops`, in
// `ops` then), and they fill the batch's bounds alone, so that the cut keeps
// no record made after them, or else they are all of the row's. Among them
// may be a refused record that no record of the batch names (a later write
// of its row was accepted meanwhile): it goes before its time to go again,
// as a named one does. A page thus reads at most about `limit` records for
// the records never refused, one seek for each guarded row of the page, and
// twice `limit` records for each row whose refused records its records
// name, however long the chains waiting behind it.
Status with_named_records(db::Connection& conn, std::string_view commerce_id, std::vector<Listed>& ops,
                          size_t limit, size_t room) {
    std::unordered_set<std::string> seen;  // in the batch, or looked for already
    int64_t last_made = 0;
    for (const Listed& l : ops) {
        seen.insert(l.op.id);
        last_made = std::max(last_made, l.made);
    }
    std::map<RowKey, RowWalk> walks;
    const size_t listed = ops.size();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!may_name_records(ops[i].op)) continue;
        // (The map's entries stay where they are as `ops` grows.)
        const auto [row, first_of_row] = walks.try_emplace({ops[i].op.entity_type, ops[i].op.entity_id});
        RowWalk& walk = row->second;
        if (first_of_row) {
            // A row without refused records brings none: its records' names
            // are not even read.
            TV_TRY_ASSIGN(const bool refused, has_refused(conn, commerce_id, row->first, last_made));
            walk.none_refused = !refused;
        }
        if (walk.none_refused || walk.cut) continue;
        for (const std::string& id : named_records(ops[i].op)) {
            if (walk.cut) break;
            if (seen.contains(id)) continue;
            if (walk.joined >= limit || walk.bytes > room) {
                walk.cut = true;
                TV_TRY(with_refused_made_first(conn, commerce_id, row->first, last_made, limit, room, ops, seen));
                break;
            }
            seen.insert(id);
            db::Stmt st = conn.prepare(kPendingByIdSql);
            st.bind(1, id).bind(2, commerce_id);
            TV_TRY_ASSIGN(bool has_row, st.step());
            if (!has_row) continue;  // sent already, or never made here
            TV_TRY_ASSIGN(Listed found, read_listed(st));
            ++walk.joined;
            walk.bytes += listed_bytes(found);
            ops.push_back(std::move(found));
        }
    }
    if (ops.size() == listed) return {};
    std::sort(ops.begin(), ops.end(), [](const Listed& a, const Listed& b) { return a.made < b.made; });
    size_t kept = 0;
    size_t bytes = 0;
    for (; kept < ops.size(); ++kept) {
        const size_t more = listed_bytes(ops[kept]);
        if (kept > 0 && (kept == limit || bytes + more > room)) break;
        bytes += more;
    }
    ops.resize(kept);
    return {};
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
    const size_t whole_room = room;
    {
        db::Stmt st = conn.prepare(kUnrefusedSql);
        st.bind(1, commerce_id).bind(2, limit);
        TV_TRY_ASSIGN(bool full, read_listed_within(st, listed, room));
        const int64_t left = limit - static_cast<int64_t>(listed.size());
        if (!full && left > 0) {
            db::Stmt due = conn.prepare(kRefusedDueSql);
            due.bind(1, commerce_id).bind(2, left).bind(3, now);
            TV_TRY(read_listed_within(due, listed, room));
        }
    }
    TV_TRY(with_named_records(conn, commerce_id, listed, static_cast<size_t>(std::max<int64_t>(limit, 1)),
                              whole_room));
    std::vector<PendingOp> ops;
    ops.reserve(listed.size());
    for (Listed& l : listed) ops.push_back(std::move(l.op));
    sort_in_capture_order(ops);
    return ops;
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
    return st.run();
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

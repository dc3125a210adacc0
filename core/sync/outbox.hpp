// core/sync/outbox.hpp
// The outbox of change records (table sync_operations), the installation's
// device id and the synchronisation heartbeat.
//
// Every local business write of a commerce appends one or more change records
// on its own connection, inside its own transaction or savepoint, so that the
// write and its records are kept or dropped together. A record's created_at is
// its write's stamp: the `now` given, unless the installation has already made
// or applied a stamp as late, when it is just after the newest of those. The synchronisation cycle
// lists the pending records of a commerce in the order they were made, pushes
// them and marks the accepted ones synced. A write of an account, a setting
// or a membership carries the whole row and replaces the records of the row
// made here that have not left: they are dropped, so that none leaves after
// it (core/sync/newest_writes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// One change record, fields in the order of the table's columns and of the
// record sent to the cloud.
struct PendingOp {
    std::string id;  // "SYN-" and 32 lower-case hexadecimal digits
    std::string commerce_id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::optional<std::string> payload;  // compact JSON text; none for delete records
    std::optional<std::string> origin_device;
    std::string created_at;
    // When the cloud received the record, as its journal gives it on a pull
    // (held with the record in the quarantine); none for a record written
    // here and not pulled back yet.
    std::optional<std::string> received_at{};
    // Why a pulled record could not be read, when it could not (a field
    // missing or of another JSON type than the journal writes): it is then
    // set aside with this reason, never applied, and its other fields hold
    // what could be read of it.
    std::optional<std::string> unreadable{};
};

// A pulled record as this installation keeps and compares it: its stamp and
// its reception time in the one form of the stamps (in_stamp_form), which
// its writer or the cloud may have written otherwise, and its stamp taken as
// its reception when no clock read it (read_at_reception, in
// core/sync/write_clock). Gives `op` itself when
// they are in that form already, else a copy made in `copy`. Its id and what
// it carries are untouched, so that what recognises it still does.
const PendingOp& in_stamp_form(const PendingOp& op, std::optional<PendingOp>& copy);

// The one writer of sync_operations: appends a pending record under a fresh id.
// A record that no peer applies (a type missing from the table of entity
// types, or an operation that the type does not apply) is an internal error
// "modification non synchronisable : <type>/<operation>" and is not written.
[[nodiscard]] Status append_sync_op(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view entity_type, std::string_view entity_id,
                                    std::string_view operation, std::optional<std::string_view> payload,
                                    std::optional<std::string_view> origin_device, std::string_view now);
// A record just appended: its id and its stamp (its created_at, taken by the
// write clock inside the write's transaction: see core/sync/write_clock.hpp).
// A record that writes a value that is kept by its newest write (a whole
// row, a due date, a set of overrides, a resolution, a deletion) is stamped
// after the newest write of that value known here and claimed as its newest,
// as a pulled record would be.
struct AppendedOp {
    std::string id;
    Stamp stamp;
};
// The same, giving the new record's id and stamp (a write remembered with its
// record). `after` is the newest stamp of a value that the record replaces
// beside its row (a count's product, a rule's type): the record is stamped
// after it too.
[[nodiscard]] Result<AppendedOp> append_sync_op_with_id(
    db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view operation, std::optional<std::string_view> payload,
    std::optional<std::string_view> origin_device, std::string_view now,
    const std::optional<Stamp>& after = std::nullopt);

// The installation's device id (32 lower-case hexadecimal digits), read from
// sync_state at every call by read_device_id (core/commerce/refs.hpp), whose
// reference numbers carry its code. No row is the "no row" database error.
[[nodiscard]] Result<std::string> get_device_id(db::Connection& conn);

// The pending records of one commerce, oldest first (created_at, then id), at
// most `limit` of them.
[[nodiscard]] Result<std::vector<PendingOp>> list_pending_sync_ops(db::Connection& conn,
                                                                   std::string_view commerce_id,
                                                                   int64_t limit);

// The wait before a record that the receiving side refused goes out again,
// counted from its refusal, by the number of its refusals so far: 1 minute
// after the first, then 2, 4, 8, 16 and 32 minutes after each further one,
// and 1 hour from the seventh on. A record refused only for now (its member
// not yet known to the relay) goes again within a minute or two; one refused
// for want of a right, which changes only when the right does, settles at
// one try an hour and never costs a page of every push.
inline constexpr std::chrono::minutes kRefusedRetryFirst{1};
inline constexpr std::chrono::minutes kRefusedRetryLongest{60};
constexpr std::chrono::minutes refused_retry_delay(int64_t refusals) {
    if (refusals < 1) refusals = 1;
    if (refusals > 7) return kRefusedRetryLongest;
    const std::chrono::minutes doubled = kRefusedRetryFirst * (int64_t{1} << (refusals - 1));
    return doubled < kRefusedRetryLongest ? doubled : kRefusedRetryLongest;
}

// The records that a bound listing of a table of kept records gives (its
// columns: id, entity_type, entity_id, operation, payload, origin_device,
// created_at, received_at), as records of the commerce.
[[nodiscard]] Result<std::vector<PendingOp>> read_kept_records(db::Stmt& st, std::string_view commerce_id);

// The bytes of one record in a push body: the JSON object of its eight
// fields (the payload as a JSON string), without white space.
size_t push_record_bytes(const PendingOp& op);

// A push body holds at most this much, whatever the number of its records,
// unless its one record is larger alone.
inline constexpr size_t kPushBodyBytes = 1024 * 1024;

// The records that the next push sends, at most `limit` and, by
// push_record_bytes, at most `max_bytes` of body ({"ops":[…]}), yet always one record when
// one is due: first the pending records that the receiving side never
// refused, in the order they were made here, up to the first that does not
// fit; then, in the room left, refused ones whose time to go again
// (`retry_at`) is at or before `now` (a time in the stored form of
// now_rfc3339), earliest due first, or lies further ahead of `now` than the
// longest wait (set by a clock that ran ahead and was set right since). A refused record goes again only once
// due: it neither holds back the records after it nor goes out at every
// push (a later write of its row replaces it, when it is a row's write that
// its till replaces: see core/sync/newest_writes.hpp), and no record's size
// holds back the others beyond its own push. A page reads what it
// carries, never again what earlier pages read. The batch is given in the
// order its records were made, as the receiving side judges each record
// after the earlier ones of its push and a push cut in halves keeps it.
[[nodiscard]] Result<std::vector<PendingOp>> list_push_batch(db::Connection& conn, std::string_view commerce_id,
                                                             int64_t limit, std::string_view now,
                                                             size_t max_bytes = kPushBodyBytes);

// list_push_batch, and each record listed marked as carried by a push whose
// answer is to come, in one write transaction: a record that a push carried
// without an answer about it may be in the journal (a write of its row that
// replaces it names it: core/sync/newest_writes).
[[nodiscard]] Result<std::vector<PendingOp>> take_push_batch(db::Connection& conn, std::string_view commerce_id,
                                                             int64_t limit, std::string_view now,
                                                             size_t max_bytes = kPushBodyBytes);

// Whether the commerce has a pending record that was never refused: the
// on-demand check of nearly every request, one index seek.
[[nodiscard]] Result<bool> has_unrefused_pending_sync_ops(db::Connection& conn, std::string_view commerce_id);

// Notes `retry_at` (a time in the stored form of now_rfc3339) as the time at
// which a refused record of the commerce may go again, if it is still
// pending; a record that a later write of its row dropped while its push
// was under way is then known never to reach the journal.
[[nodiscard]] Status mark_sync_op_refused(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                                          std::string_view retry_at);

// Marks each listed record synced at `synced_at` unless it already is; returns
// the number of records marked. The first failing update is returned at once.
[[nodiscard]] Result<int64_t> mark_sync_ops_synced(db::Connection& conn, std::span<const std::string> ids,
                                                   std::string_view synced_at);

// Records `now` as the commerce's last successful exchange. Never fails.
void touch_sync_heartbeat(db::Connection& conn, std::string_view commerce_id, std::string_view now);

// The commerce's last successful exchange, or none when it never
// synchronised; a failed read is its error.
Result<std::optional<std::string>> read_last_sync_at(db::Connection& conn, std::string_view commerce_id);

// Appends a "delete" record with a null payload.
[[nodiscard]] Status capture_delete(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view entity_type, std::string_view entity_id,
                                    std::string_view now);
// The same, giving the record's id and stamp.
[[nodiscard]] Result<AppendedOp> capture_delete_with_id(db::Connection& conn, std::string_view commerce_id,
                                                        std::string_view entity_type, std::string_view entity_id,
                                                        std::string_view now);

}  // namespace tarveno::sync

// core/sync/apply/engine.hpp
// The apply engine of pulled change records: the batch with its per-record
// savepoint, the money rounding of payloads, the dispatch to the applier of
// each entity type, and the rules that the appliers share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/refs.hpp"

namespace tarveno::sync::apply {

// One applier per entity type and operation (the table of entity types).
using sync::Applier;

// Applies the records in journal order, each in its own savepoint; a failed
// record is rolled back and kept in the quarantine. Fails only when a failed
// record cannot be quarantined (the caller then keeps its pull cursor).
[[nodiscard]] Status apply_remote_batch(db::Connection& conn, const std::vector<PendingOp>& ops);

// Prepares one record (payload check, money rounding) and dispatches it; an
// unknown type or operation is quarantined and counts as handled.
[[nodiscard]] Status apply_remote_op(db::Connection& conn, const PendingOp& op);

// Calls the applier of the record's entity type and operation, as the table
// of entity types gives it, or returns UnknownSyncOp. The first form reads the
// payload itself (read_payload, under the name the table gives it); the
// second hands over the payload that its caller read (null when none).
[[nodiscard]] Status dispatch_remote_op(db::Connection& conn, const PendingOp& op);
[[nodiscard]] Status dispatch_remote_op(db::Connection& conn, const PendingOp& op,
                                        const nlohmann::json* payload);

// Remembers that the record of this id is settled here, so that a page pulled
// again passes it over; with the time the cloud received the record, when
// known, by which it is forgotten once the pull cursor lies far past it
// (without, by the cursor at the next batch of its commerce).
[[nodiscard]] Status remember_applied(db::Connection& conn, const std::string& op_id,
                                      const std::string& commerce_id,
                                      const std::optional<std::string>& received_at = std::nullopt);
// True when the record of this id was applied here (and is remembered).
[[nodiscard]] Result<bool> was_applied(db::Connection& conn, std::string_view op_id);

// True when a pulled record of this id needs nothing more here: applied, set
// aside by a later delete of its row, held in the quarantine (whose replay
// owns it), or refused for good. A pull passes such a record over, and never fetches it again.
[[nodiscard]] Result<bool> was_applied_or_held(db::Connection& conn, std::string_view op_id);

// Dispatches a record that was never applied here, then remembers its id, so
// that a record arriving again (a replay, a page pulled again) changes nothing,
// also when it sets an absolute value. A record already applied is a success.
[[nodiscard]] Status dispatch_once(db::Connection& conn, const PendingOp& op);
[[nodiscard]] Status dispatch_once(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload);

// Runs `apply` on one record inside a savepoint of the connection's
// transaction guard: kept when it succeeds, rolled back alone (the rollback
// logged if it fails) when it does not; the record's error is returned.
[[nodiscard]] Status apply_in_savepoint(db::Connection& conn, const PendingOp& op,
                                        Status (*apply)(db::Connection&, const PendingOp&));

// Notes the verdict on a pulled record of a type that guards against far
// dates, once its reception time is known (rank_of_record in
// core/sync/newest_writes): the installation's own write, still its row's
// newest, ranks from now on as on every other installation; when it turns
// out far, what it outranked meanwhile, and the write it replaced, are
// judged again. Records of other types, and those without a reception time
// or a readable date, change nothing.
[[nodiscard]] Status note_reception(db::Connection& conn, const PendingOp& op);

// A record that the far-ahead guard refuses here (its date too far ahead of
// this clock): its value is not written, but its rank lifts the stamp of the
// next write of its row made here, so that this write replaces it
// everywhere.
[[nodiscard]] Status note_refused_write(db::Connection& conn, const PendingOp& op);

// An upgraded file whose earlier version kept no verdict on far writes, or
// judged its rows by an earlier rule, reads, once per commerce, the
// journal's records of accounts, settings and memberships: whether it is
// still to read; the verdicts that a page brings (note_reception), and the
// records of the page that this installation made or took, kept (in one
// transaction); the read done, the writes made here whose verdict no record
// brought are judged not far (settle_unjudged_writes in
// core/sync/newest_writes), then each row is judged again: it ends on the
// write of highest rank among the kept records and its remembered write, as
// if these rules had run all along. The kept records go through their
// appliers again (the applied ids passed over, the far-ahead guard on
// today's clock); one that cannot be applied is logged.
[[nodiscard]] Result<bool> write_verdicts_to_read(db::Connection& conn, std::string_view commerce_id);
[[nodiscard]] Status note_verdicts_of(db::Connection& conn, std::string_view commerce_id,
                                      const std::vector<PendingOp>& records);
[[nodiscard]] Status write_verdicts_read(db::Connection& conn, std::string_view commerce_id);

// While it lives, the far-ahead guard of the appliers refuses nothing on this
// thread: records taken here before are judged again whatever today's clock.
class GuardLifted {
  public:
    GuardLifted();
    ~GuardLifted();
    GuardLifted(const GuardLifted&) = delete;
    GuardLifted& operator=(const GuardLifted&) = delete;

  private:
    bool was_;
};

// Rounds the top-level money members of a JSON object payload to the
// commerce's currency quantum; returns the rewritten text, or none when
// nothing changed (or the payload is not an object).
Result<std::optional<std::string>> round_money_payload(db::Connection& conn, const PendingOp& op);

// Invalide → InconsistentSyncOp "<what> <id> refusé : <text>";
// EnAttente → Internal "<what> <id> en attente : <text>".
// Failed → Database "<what> <id> : <text>".
CoreError sync_rejection_error(std::string_view what, std::string_view id, const CheckRejection& rejection);

// Refuses a write on a row that belongs to another commerce: InconsistentSyncOp
// "<what> <id> appartient à un autre commerce". A missing row passes. A failed
// read is returned.
[[nodiscard]] Status check_owner(db::Connection& conn, std::string_view table, std::string_view id,
                                 std::string_view commerce_id, std::string_view what);

// The process's writer lock for one record's savepoint, taken only when the
// connection is outside a transaction (a caller's transaction already holds it).
std::unique_lock<std::mutex> lock_record_writes(db::Connection& conn);

// The distinct commerce ids of a batch, ascending.
std::vector<std::string> collect_batch_commerce_ids(const std::vector<PendingOp>& ops);

}  // namespace tarveno::sync::apply

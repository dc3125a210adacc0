// core/sync/apply/quarantine.hpp
// The quarantine of pulled change records that could not be applied
// (table sync_unknown_ops) and its replay, after each batch and at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync::apply {

// Batches after whose replay a record was still held, after which batches
// stop replaying it (a start-up replays it still).
inline constexpr int64_t kQuarantineAttemptLimit = 24;

// The upsert of one record with its reason; an existing row gets only its
// last_error replaced.
[[nodiscard]] Status upsert_quarantine_row(db::Connection& conn, const PendingOp& op, std::string_view reason);

// Logs and upserts one record.
[[nodiscard]] Status quarantine_sync_op(db::Connection& conn, const PendingOp& op, std::string_view reason);

// Refuses a quarantined record for good: it leaves the quarantine for the
// refused records (sync_refused_ops, which no replay reads), counts as
// applied, and gets its conflict "effet_argent_non_justifie". When it cannot
// be moved it stays, marked refused (attempts 24, refused 1), which this
// version's replays pass over. Failures are ignored.
void refuse_quarantined_op(db::Connection& conn, const PendingOp& op, std::string_view reason);

// Removes from the quarantine the held writes (any operation but a delete) of
// the row that `deletion` deletes, made at or before the delete: replayed
// after it, they would bring the deleted row back. Writes made after the
// delete stay. A failed read or delete is returned.
[[nodiscard]] Status drop_quarantined_writes_before(db::Connection& conn, const PendingOp& deletion);

// Replays the selected rows once, in the order in which they were first held;
// returns the number of rows applied (and deleted from the quarantine). Rows
// refused for good are never selected. With a list, only those commerces and
// rows below the attempt limit; without one, every other row.
int64_t replay_quarantine(db::Connection& conn, const std::optional<std::vector<std::string>>& commerce_ids,
                          bool at_startup);

// Repeats the batch replay of these commerces while a pass applies a row, at
// most as many passes as there were rows to replay: a row freed by a row
// that a pass applied is applied in that pass or the next. The rows replayed
// are those below the attempt limit when it starts; each row still held at
// the end counts one attempt, however many passes ran.
int64_t replay_quarantine_until_done(db::Connection& conn, const std::vector<std::string>& commerce_ids);

// Replays every row until a pass applies nothing (foreign keys off meanwhile);
// returns the total applied.
int64_t replay_quarantine_at_startup(db::Connection& conn);

// Rows that break a foreign key; 0 when the count fails.
int64_t count_foreign_key_violations(db::Connection& conn);

// Entity types that a replay never applies when an older version could not
// read them: the administrative types of the table of entity types.
bool is_sensitive_entity_type(std::string_view entity_type);

}  // namespace tarveno::sync::apply

// core/sync/newest_writes.hpp
// The newest write of each value that change records write (a whole row, a
// balance's due date, a membership's permission overrides, an alert rule,
// the deletion of a row), so that every installation keeps the newest
// whatever order the records reach it in, its own pulled back included. A
// write is dated by its record's stamp (its created_at), then its id for
// records of one instant: never by a clock's reading, such as the updated_at
// that a row shows.
//
// One verdict on a far write, the same on every installation. A write of a
// row whose type guards against far dates (an account, a setting, a
// membership) is judged far when its own date, the writer's clock that its
// record carries (the row's updated_at), lies kFarAheadSeconds or more ahead
// of the time the cloud received its record. Both are what every
// installation holds alike about the write, its writer included once its
// pull brings the record back: no installation's clock takes part. Until
// then the writer knows no reception time and judges its own write not far.
// A write judged far stands, in every comparison and for every later stamp,
// for the newest write that it replaced where it is held (none when it
// replaced nothing): it outranks no later write, and installations that
// refused it hold that same write. Every other stamp, whatever its distance
// from any clock, is followed by the next write of its value.
//
// Invariant (checked by the synchronisation tests over clocks from a year
// behind to a year ahead, set right or moved between writes): every write
// that no installation's far-ahead guard refuses is, after one
// synchronisation, the value on every installation; a write that a guard
// refuses stays apart only until the next write of that value that no guard
// refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// When a record wrote: its stamp, then its id.
struct WriteStamp {
    Stamp at;
    std::string_view record_id;
};

inline WriteStamp stamp_of(const PendingOp& op) {
    return {Stamp(op.created_at), op.id};
}

// True when `a` was written after `b`.
bool written_after(const WriteStamp& a, const WriteStamp& b);

// The parts of a row that records write.
inline constexpr std::string_view kWholeValue = "";
inline constexpr std::string_view kDueDatePart = "due_date";
inline constexpr std::string_view kDeletedPart = "deleted";
// The write of a whole row (a product, a treasury account, a membership…).
inline constexpr std::string_view kRowPart = "row";

// A remembered write: its record's stamp and id.
struct StoredStamp {
    Stamp at;
    std::string record_id;
    WriteStamp view() const { return {at, record_id}; }
};

// How far ahead a date of an account, a setting or a membership may lie: at
// this many seconds or more ahead of the installation that receives it, its
// appliers refuse the write (the guard), and at as many ahead of the time
// the cloud received its record, the write is judged far (above).
inline constexpr int64_t kFarAheadSeconds = 49 * 3600;

// How many whole seconds `at` lies ahead of this installation's clock now
// (negative when behind): the guard's measure. In whole seconds: the times
// that a stamp can name span six centuries, and their difference in
// nanoseconds would not fit a 64-bit integer.
int64_t seconds_ahead_of_clock(TimePoint at);

// Whether a write of the type is judged far: the type guards against far
// dates (its row in core/sync/entity_types) and `written_date` (the record's
// own date) lies kFarAheadSeconds or more ahead of `received_at` (the
// cloud's reception of its record). False when either is no time.
bool judged_far(std::string_view entity_type, std::string_view written_date, std::string_view received_at);

// Notes the verdict on a pulled record, once its reception time is known:
// when judged far, the remembered write that it is (applied here, or made
// here and pulled back) stands from now on for the write it replaced.
[[nodiscard]] Status note_far_write(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view entity_type, std::string_view record_id);

// The newest write of the value remembered here, or none; for a row's write
// judged far, the write that it replaced (none when it replaced nothing).
[[nodiscard]] Result<std::optional<StoredStamp>> newest_write(db::Connection& conn,
                                                              std::string_view commerce_id,
                                                              std::string_view entity_type,
                                                              std::string_view entity_id,
                                                              std::string_view part);

// The newest write of a row that records write whole, the one stamp that
// the row's writer stamps its write after and that a pulled write of the
// row must pass: its remembered writer, else, for a row that no remembered
// record wrote (written by an earlier version), the row's own date taken as
// a stamp (its type's row date: see core/sync/entity_types), with an empty
// record id; a write judged far stands for the write it replaced. None when
// nothing is known or the date names no time: the row then takes any write.
[[nodiscard]] Result<std::optional<StoredStamp>> newest_row_write(db::Connection& conn,
                                                                 std::string_view commerce_id,
                                                                 std::string_view entity_type,
                                                                 std::string_view entity_id);

// The newest stamp of any part of the row known here (newest_row_write for
// a row written whole), or none: what a write of the row made at `now` is
// stamped after, whatever the clocks. The row's own date read as `now` is
// the one that this very write gave it (a new row, or one that no
// remembered record wrote), not a value that it replaces. A write judged far
// is followed as the write it replaced, so that the write keeps a stamp
// that every installation, those that refused the far write included, takes.
[[nodiscard]] Result<std::optional<Stamp>> newest_stamp_of_row(db::Connection& conn, std::string_view commerce_id,
                                                               std::string_view entity_type,
                                                               std::string_view entity_id, std::string_view now);

// True when `stamp` is newer than every write of the value remembered here,
// and then remembered as its newest; false when as new or a newer write is
// known (the record is then superseded and changes nothing).
[[nodiscard]] Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view entity_type, std::string_view entity_id,
                                              std::string_view part, const WriteStamp& stamp);

// Whether a record writing a whole row is the newer write of that row, and
// then remembered as its writer. `row_here` is false when the row is not
// here (the record writes it, or has just inserted it): only a remembered
// writer can then supersede the record. Otherwise the record must be written
// after the row's newest write (newest_row_write); a row dated by its own
// date, which no known record carries, is passed only by a later stamp.
[[nodiscard]] Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id,
                                           const WriteStamp& incoming, bool row_here);

// A write made here goes through the same comparison as a pulled record:
// stamped after the value it replaces, it is the newest, and is remembered as
// such. Were it not, the write fails rather than leave installations apart.
[[nodiscard]] Status claim_own_write(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view entity_type, std::string_view entity_id,
                                     std::string_view part, const WriteStamp& stamp);

}  // namespace tarveno::sync

// core/sync/newest_writes.hpp
// The newest write of each value that change records write (a whole row, a
// balance's due date, a membership's permission overrides, an alert rule,
// the deletion of a row), so that every installation keeps the newest
// whatever order the records reach it in, its own pulled back included. A
// write is dated by its record's stamp (its created_at), then its id for
// records of one instant: never by a clock's reading, such as the updated_at
// that a row shows.
//
// The rank of a write of a row whose type guards against far dates (an
// account, a setting, a membership), read in its record and in the records
// it names, alike on every installation. Writes of one value are ordered by
// their rank (WriteStamp: a time, then the stamp, then the record's id). A
// write ranks at the later of:
// - its own time: its stamp (its writer's clock, lifted past every write of
//   the row that its writer had settled), or, when the write is judged far
//   (its own date, the row's updated_at, lies kFarAheadSeconds or more ahead
//   of the cloud's reception of its record), that reception;
// - just after the newest settled write of the row that its writer knew
//   (kWrittenAfterKey) and just after each write of the row that its writer
//   had made and whose verdict was still to come, named by their records
//   (kWrittenAfterRecordsKey), each by its own rank;
// and never at kFarAheadSeconds or more past the cloud's reception of its
// record, whatever its stamp or what it says it ranks after (an honest
// record never does: each write it ranks after was received before it and
// is bounded alike). Cut by that bound to the instant of a write it names
// (received in the same push), it still ranks above it: by its depth, one
// more than that write's, before any stamp.
//
// A till's later write of a row ranks above its earlier writes of the row on
// every installation, its own included, whatever the relay refused, took
// later or never took, and whatever pulls failed between: a write of the
// row carries the whole row, so it replaces the till's earlier writes of the
// row that have not left, which are dropped from the outbox and never leave
// (core/sync/outbox). A record thus leaves only in a push that began while
// it was its till's last write of its row, and the till's writes of a row
// that reach the journal reach it in the order they were made, each after
// those it names. A write names, of the till's writes of the row whose
// verdict is still to come, the last that left (which names those before
// it) and any that a push carried without an answer about it before it was
// dropped (it may be in the journal), and the writes it drops with those
// they named, however many replacements deep (a restore of an earlier copy
// of the file can bring any of them back); it is ranked after them alike on
// every installation, once they are ranked, and one that never reaches the
// journal is passed over. A restore moves no stamp back: the restored file
// takes in the ranks and stamps that the file it replaces knew
// (core/sync/restored_file). Should a named record reach an installation after
// the write that names it (a cloud whose clock stepped back between two
// pushes), it ranks below that write (rank_caps, below). A
// write made here ranks, until its record comes back, at the highest rank
// it can turn out to have (its stamp, or its date when that lies past its
// stamp, or just after what it names); a
// pulled record that it outranked meanwhile is set aside
// and judged again should its rank fall. No stamp carries a far time into
// a later write: a write whose verdict is still to come lifts no later
// write's stamp, it is named instead. Each record's rank, once known, is
// kept (write_ranks), for the records that name it.
//
// Invariant, checked against the timeline of what three tills did
// (interleavings of writes, several before a push, pushes, pulls, clocks
// moved at any point and between two writes of a till, the cloud's clock
// off, a relay that refuses and takes later in another order, pushes whose
// answer is lost, pulls that fail, restores, upgrades, crafted records):
// - lower bound: a write ranks above every write of its value that its till
//   made or took before it, whatever its clock did between them, whatever
//   the bound cut, whatever push carried them, whatever the relay refused
//   and took later, in whatever order, and whatever backup of the till was
//   restored between them; a till's last write of a value reaches the
//   journal;
// - upper bound: no write ranks above its own time or just after the
//   writes its till knew, whichever is later; and no write of an account, a
//   setting or a membership ranks kFarAheadSeconds or more past the cloud's
//   reception of its record;
// and once every installation has pushed and pulled, each holds, of every
// value, the write of highest rank among those that it made or took (its
// guard refused none of them), so installations that refused no write of the
// value hold the same one; and the guard refuses only a write dated
// kFarAheadSeconds or more past the cloud's reception of its record, a
// reason that stays true of it, whatever the receiving clock reads
// (core/sync/apply: check_future_timestamp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// Where a write stands among the writes of its value: its rank's time, then
// its depth, then its stamp (for a write ranked by another time than its
// stamp; none when the two are one), then its record's id. The depth counts
// the writes that it ranks above through the records it names while all of
// them rank at one instant (the bound cut them to it): what a write names
// decides between them before any stamp does.
struct WriteStamp {
    Stamp at;
    std::string_view record_id;
    Stamp stamp{};
    int64_t depth = 0;
};

inline WriteStamp stamp_of(const PendingOp& op) {
    return {Stamp(op.created_at), op.id};
}

// True when `a` stands after `b`.
bool written_after(const WriteStamp& a, const WriteStamp& b);

// The parts of a row that records write.
inline constexpr std::string_view kWholeValue = "";
inline constexpr std::string_view kDueDatePart = "due_date";
inline constexpr std::string_view kDeletedPart = "deleted";
// The write of a whole row (a product, a treasury account, a membership…).
inline constexpr std::string_view kRowPart = "row";
// The highest rank of the row's writes that the guard refused here: the next
// write of the row made here is stamped after it; no pulled write is
// compared with it.
inline constexpr std::string_view kRefusedPart = "refused";

// The newest stamp of a value that the live file knew when an earlier copy
// of it was restored (core/sync/restored_file): the next write of the value
// made here is stamped after it; no pulled write is compared with it.
inline constexpr std::string_view kRestoredPart = "restored";

// A remembered write's rank (WriteStamp).
struct StoredStamp {
    Stamp at;
    std::string record_id;
    Stamp stamp{};
    int64_t depth = 0;
    WriteStamp view() const { return {at, record_id, stamp, depth}; }
};

// The payload key under which a write of a row that guards against far dates
// carries the rank of the newest settled write of the row that its writer
// knew (its writes whose verdict was still to come aside), and the key of
// the ids of those writes' records: the write ranks after both.
inline constexpr const char* kWrittenAfterKey = "written_after";
inline constexpr const char* kWrittenAfterRecordsKey = "written_after_records";
// How many of the records that a record names are read: an honest record
// names one (the last of its writer's writes of the row still awaiting their
// verdict, which names those before it).
inline constexpr size_t kMostNamedRecords = 16;

// How far ahead a date of an account, a setting or a membership may lie: at
// this many seconds or more ahead of the installation that receives it and
// of the time the cloud received its record, its appliers refuse the write
// (the guard), and at as many ahead of that reception, the write is judged
// far (above).
inline constexpr int64_t kFarAheadSeconds = 49 * 3600;

// How many whole seconds `at` lies ahead of this installation's clock now
// (negative when behind): the guard's measure. In whole seconds: the times
// that a record can carry span ten thousand years, and their difference in
// nanoseconds would not fit a 64-bit integer.
int64_t seconds_ahead_of_clock(WideTime at);

// Whether a write of the type is judged far: the type guards against far
// dates (its row in core/sync/entity_types) and `written_date` (the record's
// own date) lies kFarAheadSeconds or more ahead of `received_at` (the
// cloud's reception of its record). False when either is no time.
bool judged_far(std::string_view entity_type, std::string_view written_date, std::string_view received_at);

// What a record of a row that guards against far dates carries beside its
// stamp: its own date (the row's updated_at), the rank of the newest settled
// write of the row that its writer knew (kWrittenAfterKey), if any, and the
// records of its writer's writes of the row whose verdict was still to come
// (kWrittenAfterRecordsKey).
struct RecordDates {
    std::string date;
    std::optional<std::string> after;
    std::vector<std::string> named;
};

// The highest rank among the records that a record names: its time and its
// depth.
struct NamedRank {
    Stamp at;
    int64_t depth = 0;
};

// The rank of a record (above), `named` being the highest rank of the
// records it names. A record without a reception time ranks by its stamp and
// what it ranks after, unbounded.
// `cap`, when given, is the latest time at which it may rank (rank_caps).
WriteStamp rank_of_record(const PendingOp& op, const RecordDates& dates,
                          const std::optional<NamedRank>& named = std::nullopt,
                          const std::optional<WideTime>& cap = std::nullopt);

// The rank of a record of a guarded row as this installation knows it: kept
// once its reception time is known (its named records read in write_ranks,
// those unknown here passed over), or, for a write made here whose record has
// not come back, the highest rank it can turn out to have.
[[nodiscard]] Result<StoredStamp> rank_here(db::Connection& conn, const PendingOp& op,
                                            std::string_view row_id, const RecordDates& dates);

// A write may reach the journal before a record it names (the receiving
// side refused that one, and takes it later): every installation ranks the
// write first, passing over the name, and the named record, whenever it
// comes, ranks below the write, so that the write made last stays above it
// everywhere. Each installation keeps, for such a record, the latest time at
// which it may rank (rank_caps): just before the write's rank, noted by
// rank_here when it ranks the write, or by cap_below before a pulled page
// that holds both is applied; the records that a capped record names and
// that reach the installation with it or after it are capped at the same
// time (cap_rank), and rank below it by the depth of what names them.
//
// The latest time at which a record may rank, if it is capped.
[[nodiscard]] Result<std::optional<WideTime>> rank_cap(db::Connection& conn, std::string_view commerce_id,
                                                       std::string_view record_id);
// Caps the record at `at`, unless it is capped lower already or ranked here
// for good (its rank is kept once known).
[[nodiscard]] Status cap_rank(db::Connection& conn, std::string_view commerce_id, std::string_view record_id,
                              WideTime at);
// Caps the record just before the rank of `namer_id`, a write that names it
// and is ranked before it comes, unless it is capped already or ranked here
// for good.
[[nodiscard]] Status cap_below(db::Connection& conn, std::string_view commerce_id, std::string_view record_id,
                               std::string_view namer_id);

// What a write of a guarded row made now ranks after: the newest settled
// write of the row known here (pulled, refused, or made here with its
// verdict known), and the writes of the row made here whose verdict is
// still to come that may be in the journal (the last that left, which names
// those before it, and those dropped after a push that had no answer about
// them), with the highest rank that any of those can turn out to have. To
// be called once the row's records waiting to leave are dropped.
struct KnownOfRow {
    std::optional<Stamp> settled;
    std::vector<std::string> awaiting;
    std::optional<Stamp> awaiting_rank;
};
[[nodiscard]] Result<KnownOfRow> known_of_row(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view entity_type, std::string_view entity_id,
                                              std::string_view now);

// A write made here that a later write of its row replaced before it left
// (core/sync/outbox): it is not kept to be judged again, and, unless it may
// be in the journal (a push carried it without an answer about it), it is
// no longer a write whose verdict is to come.
[[nodiscard]] Status forget_replaced_write(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view record_id, bool may_have_left);

// Whether a write made here of this part of a row waits for its verdict: the
// whole row of a type that guards against far dates.
bool awaits_verdict(std::string_view entity_type, std::string_view part);

// The verdict on a write made here, once its record comes back with its
// reception time: its rank is kept (rank_here), and when it is still the
// remembered write of its row, the row ranks by it from now on. Gives
// whether its rank fell below the one it held while it waited (what it set
// aside is then to judge again).
[[nodiscard]] Result<bool> note_verdict(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                                        const RecordDates& dates);

// The records of the row set aside while a write made here outranked them
// with its verdict unknown (claim_guarded_write), oldest first; forgotten by
// this call.
[[nodiscard]] Result<std::vector<PendingOp>> take_set_aside(db::Connection& conn, std::string_view commerce_id,
                                                            std::string_view entity_type,
                                                            std::string_view row_id);

// Writes made here whose verdict no record will bring (their records went
// before this version kept verdicts, and the journal holds none of them, or
// their record never reached it): judged not far, and what they set aside
// is forgotten. Writes whose records wait to be sent keep waiting.
[[nodiscard]] Status settle_unjudged_writes(db::Connection& conn, std::string_view commerce_id);

// The rank of the newest write of the value remembered here, or none.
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
// record id; each by its rank. None when nothing is known or the date names
// no time: the row then takes any write.
[[nodiscard]] Result<std::optional<StoredStamp>> newest_row_write(db::Connection& conn,
                                                                 std::string_view commerce_id,
                                                                 std::string_view entity_type,
                                                                 std::string_view entity_id);

// The newest stamp of any part of the row known here (newest_row_write for
// a row written whole), or none: what a write of the row made at `now` is
// stamped after, whatever the clocks. The row's own date read as `now` is
// the one that this very write gave it (a new row, or one that no
// remembered record wrote), not a value that it replaces. Each write counts
// by its rank, and the writes that the guard refused here count too, and
// what the file knew before a restore (kRestoredPart); a
// write made here whose verdict is still to come does not (a write after it
// names it: known_of_row).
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

// claim_row_write for a pulled record of a type that guards against far
// dates, ranked by rank_of_record (`dates`, what it carries). A
// record that loses to a write made here whose verdict is not known yet is
// set aside (take_set_aside).
[[nodiscard]] Result<bool> claim_guarded_write(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                                               const RecordDates& dates, bool row_here);

// Remembers the rank of a pulled write of the row that the guard refused here
// (kRefusedPart), when it is the highest refused.
[[nodiscard]] Status note_refused_rank(db::Connection& conn, const PendingOp& op, std::string_view row_id,
                                       const RecordDates& dates);

// A write made here goes through the same comparison as a pulled record:
// stamped after the value it replaces, it is the newest, and is remembered as
// such. Were it not, the write fails rather than leave installations apart.
// A write of a row whose type guards against far dates waits for its verdict
// (note_verdict), keeps `record` (its change record) and ranks meanwhile at
// the highest rank it can turn out to have (after `known`, what it ranks
// after: it outranks the writes made here whose verdict is still to come),
// and sets aside the write it replaces.
[[nodiscard]] Status claim_own_write(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view entity_type, std::string_view entity_id,
                                     std::string_view part, const WriteStamp& stamp,
                                     const PendingOp* record = nullptr, const KnownOfRow* known = nullptr);

}  // namespace tarveno::sync

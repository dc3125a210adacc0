// core/sync/newest_writes.hpp
// The newest write of each value that change records write outright (a
// balance's due date, a membership's permission overrides, an alert rule, the
// deletion of a row), so that every installation keeps the newest whatever
// order the records reach it in, its own pulled back included. A write is
// dated by its record: the record's created_at, then its id for records of one
// instant; times are compared as texts, as every last-writer-wins stamp is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// When a record wrote: its created_at, then its id.
struct WriteStamp {
    std::string_view at;
    std::string_view record_id;
};

inline WriteStamp stamp_of(const PendingOp& op) {
    return {op.created_at, op.id};
}

// True when `a` was written after `b`.
bool written_after(WriteStamp a, WriteStamp b);

// The parts of a row that records write outright.
inline constexpr std::string_view kWholeValue = "";
inline constexpr std::string_view kDueDatePart = "due_date";
inline constexpr std::string_view kDeletedPart = "deleted";
// The write of a whole row dated by its updated_at (a product, a treasury
// account, a membership): its updated_at and the record that wrote it.
inline constexpr std::string_view kRowPart = "row";

// A remembered write: its record's time and id.
struct StoredStamp {
    std::string at;
    std::string record_id;
    WriteStamp view() const { return {at, record_id}; }
};

// The newest write of the value remembered here, or none.
[[nodiscard]] Result<std::optional<StoredStamp>> newest_write(db::Connection& conn,
                                                              std::string_view commerce_id,
                                                              std::string_view entity_type,
                                                              std::string_view entity_id,
                                                              std::string_view part);

// True when `stamp` is newer than every write of the value remembered here,
// and then remembered as its newest; false when as new or a newer write is
// known (the record is then superseded and changes nothing).
[[nodiscard]] Result<bool> claim_newest_write(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view entity_type, std::string_view entity_id,
                                              std::string_view part, WriteStamp stamp);

// Whether a record writing a row dated by its updated_at is the newer write
// of that row: `order` compares the record's updated_at (`incoming.at`) with
// the stored row's (above zero: later); at the same updated_at, the greater
// record id wins over the record remembered as the row's writer, so that two
// writes of one instant end the same whatever order they arrive in. A write
// that wins is remembered as the row's writer.
[[nodiscard]] Result<bool> claim_row_write(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view entity_id, int order,
                                           WriteStamp incoming);

// Remembers a write made here, in its own transaction, as the newest of its
// value: the row already holds it, and its stamp is later than every stamp
// known here (core/sync/write_clock.hpp).
[[nodiscard]] Status remember_own_write(db::Connection& conn, std::string_view commerce_id,
                                        std::string_view entity_type, std::string_view entity_id,
                                        std::string_view part, WriteStamp stamp);

}  // namespace tarveno::sync

// core/sync/write_clock.hpp
// The time that the installation's writes are stamped with (the created_at of
// their change records): its clock, held back from ever going behind the
// newest stamp it has made or applied. A write made after this installation
// applied a record is stamped after that record, whatever the clocks of the
// two machines say, so it is the newer write on every installation; writes
// made without having seen each other still go by their clocks (then by the
// records' ids). The newest stamp is kept in the database, so it holds across
// restarts.
#pragma once

#include <string>
#include <string_view>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// The stamp of a write made now (`now`, the writer's clock text): `now` when
// it is later than every stamp known here, otherwise one nanosecond after the
// newest one. Taken once per write transaction: every record and stock
// movement of one transaction has the same stamp. Must be called inside the
// write's transaction (under the writer lock), where it is remembered as the
// newest stamp made.
[[nodiscard]] Result<std::string> write_stamp(db::Connection& conn, std::string_view now);

// Notes that a record stamped `at` was applied here: later writes are stamped
// after it. A text that is not a time changes nothing.
[[nodiscard]] Status note_applied_stamp(db::Connection& conn, TimePoint at);

}  // namespace tarveno::sync

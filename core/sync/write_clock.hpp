// core/sync/write_clock.hpp
// The stamps of the installation's writes (the created_at of their change
// records). A write is stamped after every stamp the installation has made
// or applied, so that a write made after this installation applied a record
// is newer than it whatever the two machines' clocks say; writes made without
// having seen each other go by their clocks (then by the records' ids). The
// newest stamp is kept in the database, so it holds across restarts.
//
// One wrong reading must not carry everything after it: a stamp more than
// kStampLead ahead of this installation's clock (made here while the clock
// ran far ahead, pulled, or found at an upgrade) is not followed by the
// writes of other values. The write of the value that such a stamp dates is
// still stamped after it (the `after` of write_stamp), so that it replaces
// that value everywhere; a write of an account, a setting or a membership
// judged far (core/sync/newest_writes) is handed here by its rank.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// The stamp of a write made now (`now`, the writer's clock text): `now` when
// it is later than every stamp followed here, otherwise one nanosecond after
// the newest of those; and in any case after `after`, the newest stamp of
// the value that the write replaces, whatever its distance from the clock.
// Taken once per write transaction and remembered there: every record and
// stock movement of one transaction has that stamp, unless a later one of
// them replaces a value stamped as late or later (written elsewhere under a
// clock ahead, or earlier in the same transaction), which lifts the
// transaction's stamp for what follows. Must be called inside the write's transaction
// (under the writer lock). `after` is read over every date RFC 3339 can
// write; only a value that names no time, or the very last instant of the
// year 9999, which no stamp can follow, is refused with its reason.
[[nodiscard]] Result<Stamp> write_stamp(db::Connection& conn, std::string_view now,
                                        const std::optional<Stamp>& after = std::nullopt);

// Notes that a record stamped `at` was applied here: later writes are stamped
// after it, unless it is more than kStampLead ahead of this clock.
[[nodiscard]] Status note_applied_stamp(db::Connection& conn, TimePoint at);

}  // namespace tarveno::sync

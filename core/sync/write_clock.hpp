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
//
// The stamps that installations take and the stamps that a till makes are
// one rule, for every type:
// - taken: a pulled record stamped at any time RFC 3339 can write is taken,
//   by the relay and by every installation alike. It is read as stamped at
//   the cloud's reception of it when no clock of an installation read its
//   stamp (read_at_reception, below; applied by in_stamp_form, in
//   core/sync/outbox): a clock or a firmware gone wrong, or a forger, put it
//   there, and ranked by it the record would outrank every later write for
//   good, or leave none a time to follow it with. The one time refused, by
//   the relay's push check and by every installation, is a time that is no
//   time, of whatever JSON type (core/sync/apply/payload: unreadable_time):
//   it is refused before anything of it is kept.
// - made: a till stamps a write by its clock only while the clock reads a
//   time that a time point holds (the years 1678 to 2261) and less than
//   kStampReach past the newest reception that the till knows; otherwise
//   just after the newest stamp it follows. A write is lifted past the rank
//   of the value it replaces, which is itself such a stamp.
// Invariant, checked against the timeline of what the tills did (clocks set
// past 2261 and back, records crafted with any time or none, upgrades):
// every stamp that a till makes lies within kStampReach of the cloud's
// reception of its record, so every installation, its writer included,
// ranks it by that stamp; and no write of a row is refused, here or by a
// peer, for a time that a record of the row carried.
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
// after it, unless it is more than kStampLead ahead of this clock. `received`
// is the newest reception by the cloud among the records applied with it,
// which bounds the clock readings that later writes take.
[[nodiscard]] Status note_applied_stamp(db::Connection& conn, std::optional<TimePoint> at,
                                        std::optional<TimePoint> received = std::nullopt);

// Whether a record of the type, stamped `stamp` and received by the cloud at
// `received`, is read as stamped at its reception: its stamp lies
// kStampReach or more past that reception, or, for a type whose writes do
// not guard against far dates (their ranks are time points), it lies
// outside the years a time point holds (before 1678 or after 2261), which
// no clock of an installation reads. A type that guards against far dates
// ranks every other date, bounded by its reception (core/sync/newest_writes).
bool read_at_reception(std::string_view entity_type, const WideTime& stamp, const WideTime& received);

}  // namespace tarveno::sync

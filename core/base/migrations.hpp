// core/base/migrations.hpp
// The whole schema: the ordered migration steps, the runner that brings any
// database up to date, and the money-grid step done in code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"

namespace tarveno {

struct MigrationStep {
    std::string_view name;
    std::string_view sql;
    // Work that SQL text cannot say (a column added only where it is
    // missing), run after the text in the step's transaction.
    Status (*then)(db::Connection& conn) = nullptr;
};

// The text steps, in the order in which they are applied.
const std::vector<MigrationStep>& core_migrations();

// Name of the step done in code after every text step.
inline constexpr std::string_view kMoneyGridStep = "0089_grille_monetaire";

// Applies every step that the database has not recorded in schema_version.
[[nodiscard]] Status run_core_migrations(db::Connection& conn);

// The steps that the database records and that this server does not know (a
// newer version's), in name order; none for a database of this version or
// an older one, or for one that records no step yet. Reads only.
[[nodiscard]] Result<std::vector<std::string>> unknown_schema_steps(db::Connection& conn);

// Step names as a log line gives them: separated by ", ".
std::string schema_step_list(const std::vector<std::string>& names);

// Adds cloud_at to an admin_audit table made before the column existed;
// a table that has it is left alone.
[[nodiscard]] Status add_admin_audit_cloud_at(db::Connection& conn);

// Holds the write clock's newest stamp within its lead of the clock: one
// further ahead (a reading made or applied while a clock ran far ahead, or
// taken from the file at an earlier upgrade) gives way to the newest stamp
// that the file holds within the lead.
[[nodiscard]] Status bound_write_clock(db::Connection& conn);

// Remembers, for every row that records write whole and that no remembered
// record wrote (written by an earlier version), its own date taken as a
// stamp, with no record id, as the newest write of the row: a write made
// here changes the row's date before its record is stamped, and must still
// be stamped after the date that its peers judge it by. A date that names no
// time is left out.
[[nodiscard]] Status remember_rows_by_their_dates(db::Connection& conn);

// Writes every time that the file keeps as text and compares so (the
// remembered writes' stamps, reception times and what they rank after, the
// kept ranks, the records set aside or held, the removals of memberships)
// in the one form of the stamps, as a time point reads them (years 1678 to
// 2261). A text that names no such time is left as it is.
[[nodiscard]] Status stamps_in_one_form(db::Connection& conn);

// The same times, read over every date RFC 3339 can write (in_stamp_form):
// an earlier version left those past what a time point holds as their
// writer wrote them.
[[nodiscard]] Status times_over_every_date(db::Connection& conn);

// Brings what the file keeps of the records' times under the rule of the
// stamps that every installation takes (core/sync/write_clock): the write
// clock learns the newest reception known here; a kept rank, remembered
// write or set-aside record whose time is no time is forgotten (such a
// record is refused, and keeps nothing); a settled record's kept rank whose
// stamp lies beyond reach of its reception is forgotten and its commerce
// reads the journal once more, to rank it from its reception; and every
// other kept stamp that lies beyond reach of its record's reception is read
// as that reception, or, where its reception is not known here and no time
// point holds it (a stamp made past 2261 by an earlier version), as the
// write clock's newest stamp.
[[nodiscard]] Status stamps_within_reach(db::Connection& conn);

// Brings the kept stamps whose record's reception is not known here (a
// stock movement, a write made here or a record whose id was forgotten)
// within reach: such a stamp that lies kStampReach or more past the newest
// reception known here (a stamp made in 2200 by an earlier version, which
// step 0121 kept since a time point holds it) is one that the peers read at
// its record's reception, so it is read as the newest reception known here,
// the latest its record can have been received at when it was taken here.
// Every stamp that this installation follows is then one that its peers
// rank alike.
[[nodiscard]] Status kept_stamps_within_reach(db::Connection& conn);
// A till's write of an account, a setting or a membership replaces the
// till's earlier writes of the row that have not left: the pending records
// that an earlier version left behind a later write of their row are
// dropped, the survivor names what they named and ranks after what they
// ranked after (when it has not left either), a dropped write that its row
// shows ranks below every write, and
// every commerce that ranked such writes reads the journal once more.
[[nodiscard]] Status own_writes_replaced(db::Connection& conn);

// Rounds every money column to three decimals and rebuilds its table with a
// grid check. Runs inside the runner's transaction, foreign keys off.
[[nodiscard]] Status round_money_columns_migration(db::Connection& conn);

}  // namespace tarveno

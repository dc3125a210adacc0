// core/sync/restored_file.hpp
// What an installation knows of its writes that a restore of an earlier copy
// of its database file must not take back.
#pragma once

#include <string>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Writes into `restored` (a copy of the database taken earlier, at the
// server's schema, about to replace the live file) what the live file at
// `live_path` knew of the writes of the commerces that the copy holds, so
// that the restore moves no stamp back: every write that the installation
// made or took before the restore bounds its next write of the same value,
// whatever its clock reads once restored, as if the file had never been
// replaced:
// - the write clock: its newest stamp and the newest reception it knew;
// - the rank of every write of an account, a setting or a membership known
//   for good, and its own writes whose verdict is still to come that may be
//   in the journal (its next write of the row names them); those that never
//   left stay behind, as the restore forgets them; and the caps of the
//   records that a write ranked before them names (a write that the restore
//   brings back ranks below the later write that replaced it, as on every
//   installation);
// - for the values of the other types, the newest stamp of each, kept apart
//   (newest_writes' kRestoredPart): it lifts the stamp of the value's next
//   write made here and is never compared with a pulled write, which the
//   restored file takes as it would have before.
// Nothing of the copy is taken away; in one transaction.
[[nodiscard]] Status carry_write_knowledge(db::Connection& restored, const std::string& live_path);

}  // namespace tarveno::sync

// core/sync/applied_writes.hpp
// An installation upgraded from a version that kept no stamp of the records it
// applied knows only its own newest writes and counts: it reads once, per
// commerce, the journal's records that write a value outright, and keeps the
// stamps of those it had applied, as their appliers would have, without
// applying them again (the rows already hold them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// Whether the commerce's applied records are still to be read.
[[nodiscard]] Result<bool> applied_writes_to_read(db::Connection& conn, std::string_view commerce_id);

// Keeps, in one transaction, the stamps of the records among `records` (the
// commerce's journal records, of any kind) that were applied here and write a
// value outright: the newest of each value stays, by stamp then record id.
// Later writes made here are stamped after them.
[[nodiscard]] Status remember_applied_writes(db::Connection& conn, std::string_view commerce_id,
                                             const std::vector<PendingOp>& records);

// The commerce's journal has been read whole: nothing more to read.
[[nodiscard]] Status applied_writes_read(db::Connection& conn, std::string_view commerce_id);

}  // namespace tarveno::sync

// core/sync/conflicts.hpp
// Conflict records (table sync_conflicts): pulled changes that were refused,
// stayed blocked, or were applied but leave a situation a person must
// arbitrate. Conflicts and their acknowledgements travel as change records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "CFL-" + kind + "-" + the change id, or the reference when the change id is empty.
std::string conflict_id(std::string_view kind, std::string_view ref_id, std::string_view op_id);

// Records a conflict once per kind and change id (or reference); a new one
// also appends its "insert" change record. Runs inside the caller's
// transaction or savepoint.
[[nodiscard]] Status record_sync_conflict(db::Connection& conn, std::string_view commerce_id, std::string_view kind,
                                          std::string_view ref_id, std::string_view op_id,
                                          const std::optional<std::string>& payload, std::string_view detail);

}  // namespace tarveno::sync

namespace tarveno::sync {

// Marks an open conflict of the commerce resolved and appends its "resolve"
// change record, in one transaction: both are kept or neither. False when no
// open conflict of that id belongs to the commerce.
[[nodiscard]] Result<bool> resolve_open_conflict(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view conflict_id, std::string_view account_id,
                                                 std::string_view resolved_at, std::string_view note);

}  // namespace tarveno::sync

// server/cloud/apply_batch.hpp
// The blocking work item of a synchronisation cycle: applies one pulled page
// and only then moves the commerce's pull cursor.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/outbox.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// Applies the page on one pooled connection; on success stores `next_cursor`
// (when given) for the commerce. A failed apply keeps the cursor and returns
// the error's display text; so does a cursor that cannot be stored.
std::expected<void, std::string> apply_batch_and_advance_cursor(DbPool& pool, std::string_view commerce_id,
                                                                const std::vector<sync::PendingOp>& ops,
                                                                const std::optional<std::string>& next_cursor);

}  // namespace tarveno

// server/views/sync.hpp
// Read views of the synchronisation routes: the open conflicts of a commerce
// and the diagnostics of refused, quarantined and unaudited records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// The 200 newest open conflicts of the commerce: {"conflits": [...]},
// written into `w`.
[[nodiscard]] Status write_open_conflicts(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// The answer of GET /api/sync/diagnostics.
[[nodiscard]] Result<nlohmann::json> read_sync_diagnostics(db::Connection& conn, std::string_view commerce_id);

}  // namespace tarveno::read

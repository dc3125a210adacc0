// The outbox change record as the cloud client sees it. The outbox module of
// the core owns the type; until it is part of the build, this header carries
// the same declarations so the cloud client builds on its own.
#pragma once

#if __has_include("sync/outbox.hpp")
#include "sync/outbox.hpp"
#else
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db.hpp"
#include "error.hpp"

namespace tarveno::sync {

struct PendingOp {
    std::string id;
    std::string commerce_id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::optional<std::string> payload;
    std::optional<std::string> origin_device;
    std::string created_at;
};

// Marks each listed record synced at `synced_at` unless it already is; gives
// the number of records marked, or the error of the first failing update.
inline Result<int64_t> mark_sync_ops_synced(db::Connection& conn, std::span<const std::string> ids,
                                            std::string_view synced_at) {
    int64_t changed = 0;
    for (const auto& id : ids) {
        TV_TRY(db::execute(conn, "UPDATE sync_operations SET synced_at = ?2 WHERE id = ?1 AND synced_at IS NULL",
                           id, synced_at));
        changed += conn.changes();
    }
    return changed;
}

}  // namespace tarveno::sync
#endif

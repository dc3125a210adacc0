#include "server/cloud/apply_batch.hpp"

#include "core/base/crash_point.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/cursor.hpp"

namespace tarveno {

std::expected<void, std::string> apply_batch_and_advance_cursor(DbPool& pool, std::string_view commerce_id,
                                                                const std::vector<sync::PendingOp>& ops,
                                                                const std::optional<std::string>& next_cursor) {
    ConnLease lease = pool.acquire_connection();
    auto applied = sync::apply::apply_remote_batch(*lease, ops);
    if (!applied) return std::unexpected(fmt_core_error(applied.error()));
    crash_point("sync.before_cursor");
    if (next_cursor) {
        // The page is applied; a cursor that cannot be stored makes the next
        // pull fetch it again (harmless, each record applies once), but after
        // a few attempts the cycle stops rather than loop on the same page.
        if (auto moved = sync::advance_pull_cursor(*lease, commerce_id, *next_cursor); !moved)
            return std::unexpected("curseur de synchronisation non enregistré : " + fmt_core_error(moved.error()));
    }
    return {};
}

}  // namespace tarveno

#include "server/cloud/apply_batch.hpp"

#include "core/sync/apply/engine.hpp"
#include "server/cloud/link.hpp"

namespace tarveno {

std::expected<void, std::string> apply_batch_and_advance_cursor(DbPool& pool, std::string_view commerce_id,
                                                                const std::vector<sync::PendingOp>& ops,
                                                                const std::optional<std::string>& next_cursor) {
    ConnLease lease = pool.acquire_connection();
    auto applied = sync::apply::apply_remote_batch(*lease, ops);
    if (!applied) return std::unexpected(fmt_core_error(applied.error()));
    if (next_cursor) {
        std::unique_lock<std::mutex> lock(db::writer_lock());
        ensure_web_cursor_table(*lease);
        set_web_cursor(*lease, commerce_id, *next_cursor);
    }
    return {};
}

}  // namespace tarveno

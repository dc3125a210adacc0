// Applier of pulled products.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

Status apply_product_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}

}  // namespace tarveno::sync::apply

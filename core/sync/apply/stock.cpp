// Appliers of pulled stock baselines and stock adjustments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/stock_movements.hpp"

namespace tarveno::sync::apply {

Status apply_stock_set_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_stock_adjustment_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}

}  // namespace tarveno::sync::apply

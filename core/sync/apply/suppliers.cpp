// Appliers of pulled suppliers, purchases, supplier debts and debt payments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_supplier_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_purchase_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_supplier_debt_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_debt_payment_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}

}  // namespace tarveno::sync::apply

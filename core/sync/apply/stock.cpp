// Appliers of pulled stock baselines and stock adjustments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/stock_movements.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_stock_baseline(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                            const json& p, bool* product_found) {
    TV_TRY(db::execute(conn, "UPDATE products SET stock=?2 WHERE id=?1 AND commerce_id=?3", product_id,
                       number_or(p, "stock", 0), commerce_id));
    *product_found = conn.changes() > 0;
    if (!*product_found) return {};
    if (const json* variants = array_of(p, "variants")) {
        for (const json& v : *variants) {
            std::string value = text_or_empty(v, "value");
            if (value.empty()) continue;
            TV_TRY(db::execute(conn, "UPDATE product_variants SET stock=?3 WHERE product_id=?1 AND value=?2",
                               product_id, value, number_or(v, "stock", 0)));
        }
    }
    return {};
}

Status apply_stock_set_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (op.origin_device) {
        TV_TRY_ASSIGN(std::string device, get_device_id(conn));
        if (device == *op.origin_device) return {};
    }
    if (!payload) return {};
    std::string product_id = row_id(*payload, op);
    // Neither a product nor a parked baseline of another commerce is touched.
    TV_TRY(check_owner(conn, "products", product_id, op.commerce_id, "produit"));
    TV_TRY(check_owner_by(conn, "SELECT commerce_id FROM pending_stock_baselines WHERE product_id=?1", product_id,
                          op.commerce_id, "produit"));
    bool found = false;
    TV_TRY(apply_stock_baseline(conn, op.commerce_id, product_id, *payload, &found));
    if (found) return {};
    return db::execute(conn,
                       "INSERT OR REPLACE INTO pending_stock_baselines (product_id, commerce_id, payload) "
                       "VALUES (?1,?2,?3)",
                       product_id, op.commerce_id, *op.payload);
}

Status apply_stock_adjustment_change(db::Connection& conn, const PendingOp& op,
                                     const nlohmann::json* payload) {
    if (!payload) return {};
    const json* movements = array_of(*payload, "stock_movements");
    if (movements == nullptr) return {};
    // An adjustment without a reference keeps none, as on the installation that made it.
    std::optional<std::string> ref = opt_text(*payload, "ref");
    return apply_stock_movements(conn, op.commerce_id, ref ? std::optional<std::string_view>(*ref) : std::nullopt,
                                 op.created_at, *movements);
}

}  // namespace tarveno::sync::apply

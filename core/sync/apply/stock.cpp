// Appliers of pulled stock baselines and stock adjustments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/stock_movements.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_stock_baseline(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                            const json& p, bool* product_found) {
    static const std::string product = update_row_sql(rows::stock_level());
    TV_TRY(write_fields(conn, product, rows::stock_level(), kUpdated, p, product_id, commerce_id));
    *product_found = conn.changes() > 0;
    if (!*product_found) return {};
    // A variant is named by its value; one without a value is passed over.
    static const std::string variant =
        update_sql(rows::variant_stock(), kUpdated, "product_id=?1 AND value=?2", 2);
    if (const json* variants = array_of(p, "variants")) {
        for (const json& v : *variants) {
            std::string value = text_or_empty(v, "value");
            if (value.empty()) continue;
            TV_TRY(write_fields(conn, variant, rows::variant_stock(), kUpdated, v, product_id, value));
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

// Appliers of pulled stock baselines and stock adjustments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/stock_movements.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/stock_counts.hpp"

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

namespace {

// Takes the count for each level it names (the product's, and each listed
// variant's) when it is newer than the count known here, and sets that level
// to it plus the movements written after it. A product not here yet keeps its
// counts until it arrives (the product's applier sets them then).
Status apply_stock_count(db::Connection& conn, const PendingOp& op, std::string_view product_id,
                         const json& p) {
    const WriteStamp stamp = stamp_of(op);
    auto take = [&](std::string_view variant, double stock) -> Status {
        TV_TRY_ASSIGN(const bool newest,
                      claim_stock_count(conn, op.commerce_id, product_id, variant, stamp, stock));
        if (!newest) return {};
        return set_level_from_count(conn, op.commerce_id, product_id, variant,
                                    StockCount{stamp.at, std::string(stamp.record_id), stock});
    };
    TV_TRY(take(kProductLevel, number_or(p, "stock", 0)));
    // A variant is named by its value; one without a value is passed over.
    if (const json* variants = array_of(p, "variants")) {
        for (const json& v : *variants) {
            const std::string value = text_or_empty(v, "value");
            if (value.empty()) continue;
            TV_TRY(take(value, number_or(v, "stock", 0)));
        }
    }
    return {};
}

}  // namespace

Status apply_stock_set_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    // This installation's own count is known here since it was written.
    if (op.origin_device) {
        TV_TRY_ASSIGN(std::string device, get_device_id(conn));
        if (device == *op.origin_device) return {};
    }
    if (!payload) return {};
    std::string product_id = row_id(*payload, op);
    // Neither a product nor a count or parked baseline of another commerce is touched.
    TV_TRY(check_owner(conn, "products", product_id, op.commerce_id, "produit"));
    TV_TRY(check_owner_by(conn, "SELECT commerce_id FROM pending_stock_baselines WHERE product_id=?1", product_id,
                          op.commerce_id, "produit"));
    TV_TRY(check_owner_by(conn, "SELECT commerce_id FROM stock_counts WHERE product_id=?1 LIMIT 1",
                          product_id, op.commerce_id, "produit"));
    return apply_stock_count(conn, op, product_id, *payload);
}

Status apply_stock_adjustment_change(db::Connection& conn, const PendingOp& op,
                                     const nlohmann::json* payload) {
    if (!payload) return {};
    const json* movements = array_of(*payload, "stock_movements");
    if (movements == nullptr) return {};
    // An adjustment without a reference keeps none, as on the installation that made it.
    std::optional<std::string> ref = opt_text(*payload, "ref");
    return apply_stock_movements(conn, op.commerce_id, ref ? std::optional<std::string_view>(*ref) : std::nullopt,
                                 op.created_at, op.created_at, *movements);
}

}  // namespace tarveno::sync::apply

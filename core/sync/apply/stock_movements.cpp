#include "core/sync/apply/stock_movements.hpp"

#include <cmath>
#include <string>

#include "core/base/json.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/judgements.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/refs.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/stock_counts.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_stock_movements(db::Connection& conn, std::string_view commerce_id, std::optional<std::string_view> ref,
                             std::string_view date, std::string_view stamp, const json& movements) {
    if (!movements.is_array()) return {};
    for (const json& m : movements) {
        std::string id = text_or_empty(m, "id");
        if (id.empty()) continue;
        std::string product_id = text_or_empty(m, "product_id");
        std::optional<std::string> variant = opt_text(m, "variant");
        double qty = number_or(m, "qty_delta", 0);
        if (!product_id.empty()) {
            if (auto r = check_reference_if_present(conn, "products", product_id, commerce_id, "produit"); !r)
                return fail(sync_rejection_error("mouvement de stock", id, r.error()));
        }
        if (!std::isfinite(qty)) {
            return fail(CoreError::inconsistent_sync_op("mouvement de stock " + id + " : quantité non exploitable"));
        }
        // A movement id already used by another commerce is never taken over.
        TV_TRY(check_owner(conn, "stock_movements", id, commerce_id, "mouvement de stock"));
        // The document's reference and stamp are the record's; its date is the
        // writer's clock, the record's stamp unless the movement carries it.
        static const std::string insert =
            insert_sql(rows::stock_movement(), {"id", "commerce_id", "ref", "created_at", "stamp"}, kInserted,
                       "ON CONFLICT(id) DO NOTHING");
        std::string own_date = text_or_empty(m, "created_at");
        if (own_date.empty()) own_date = date.empty() ? std::string(stamp) : std::string(date);
        TV_TRY(write_fields(conn, insert, rows::stock_movement(), kInserted, m, id, commerce_id, ref, own_date,
                            stamp));
        if (conn.changes() == 0) continue;
        // A movement written before the newest count of its level is already
        // in that count: it is kept, and moves nothing.
        const Stamp written(stamp);
        TV_TRY_ASSIGN(const bool product_counted,
                      in_stock_count(conn, commerce_id, product_id, kProductLevel, written));
        bool variant_counted = true;
        if (variant) {
            TV_TRY_ASSIGN(variant_counted,
                          in_stock_count(conn, commerce_id, product_id, *variant, written));
        }
        if (!product_counted) {
            TV_TRY(db::execute(conn,
                               "UPDATE products SET stock = stock + ?2 WHERE id = ?1 AND commerce_id = ?3",
                               product_id, qty, commerce_id));
        }
        if (variant && !variant_counted) {
            TV_TRY(db::execute(conn,
                               "UPDATE product_variants SET stock = stock + ?3 WHERE product_id = ?1 AND value = ?2 "
                               "AND stock IS NOT NULL AND product_id IN (SELECT id FROM products WHERE commerce_id = ?4)",
                               product_id, *variant, qty, commerce_id));
        }
        // A level taken below zero is judged once the pull is applied.
        if (qty >= 0) continue;
        if (!product_counted) TV_TRY(judge_level_later(conn, {std::string(commerce_id), product_id, std::nullopt}));
        if (variant && !variant_counted)
            TV_TRY(judge_level_later(conn, {std::string(commerce_id), product_id, *variant}));
    }
    return {};
}

}  // namespace tarveno::sync::apply

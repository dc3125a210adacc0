#include "core/sync/apply/stock_movements.hpp"

#include <cmath>
#include <string>

#include "core/base/json.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/refs.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/stock_counts.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_stock_movements(db::Connection& conn, std::string_view commerce_id, std::optional<std::string_view> ref,
                             std::string_view created_at, const json& movements) {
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
        // The document's reference and time are the record's.
        static const std::string insert =
            insert_sql(rows::stock_movement(), {"id", "commerce_id", "ref", "created_at"}, kInserted,
                       "ON CONFLICT(id) DO NOTHING");
        TV_TRY(write_fields(conn, insert, rows::stock_movement(), kInserted, m, id, commerce_id, ref,
                            created_at));
        if (conn.changes() == 0) continue;
        // A movement written before the newest count of its level is already
        // in that count: it is kept, and moves nothing.
        TV_TRY_ASSIGN(const bool product_counted,
                      in_stock_count(conn, commerce_id, product_id, kProductLevel, created_at));
        bool variant_counted = true;
        if (variant) {
            TV_TRY_ASSIGN(variant_counted,
                          in_stock_count(conn, commerce_id, product_id, *variant, created_at));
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
        if (qty >= 0 || (product_counted && variant_counted)) continue;
        TV_TRY_ASSIGN(const std::optional<std::string> stored_name,
                      db::query_text(conn, "SELECT name FROM products WHERE id=?1 AND commerce_id=?2",
                                     product_id, commerce_id));
        const std::string name = stored_name.value_or(product_id);
        double stock = 0;
        {
            db::Stmt st = conn.prepare("SELECT stock FROM products WHERE id=?1 AND commerce_id=?2");
            st.bind_all(product_id, commerce_id);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (row) stock = st.opt_f64(0).value_or(0);
        }
        std::string doc_ref(ref.value_or(""));
        if (!product_counted && stock < -0.000001) {
            TV_TRY(record_sync_conflict(conn, commerce_id, "stock_negatif", product_id, doc_ref + ":" + product_id,
                                        std::nullopt,
                                        "Stock NÉGATIF après fusion hors-ligne : « " + name + " » à " +
                                            plain_number(stock) +
                                            " (ventes concurrentes sur plusieurs appareils). Réapprovisionnement "
                                            "ou arbitrage requis."));
        }
        if (variant && !variant_counted) {
            db::Stmt st = conn.prepare("SELECT stock FROM product_variants WHERE product_id=?1 AND value=?2");
            st.bind_all(product_id, *variant);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) continue;
            auto vstock = st.opt_f64(0);
            if (!vstock || *vstock >= -0.000001) continue;
            double v = *vstock;
            TV_TRY(record_sync_conflict(conn, commerce_id, "stock_negatif", product_id + "/" + *variant,
                                        doc_ref + ":" + product_id + ":" + *variant, std::nullopt,
                                        "Stock NÉGATIF (déclinaison « " + *variant + " » de « " + name +
                                            " ») après fusion hors-ligne : " + plain_number(v) +
                                            ". Arbitrage requis."));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply

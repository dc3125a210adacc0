/*
 * Reads and changes the stock of products and variants in SQL, and writes the movements, stock
 * records and audit lines that go with it. adjust_stock and resync_stock check a permission, open
 * their own transaction, do their writes and commit last, so a step that fails returns before the
 * commit. restock opens no transaction: its updates and its movement stand or fall together only
 * inside one held by the caller. Both restock and adjust_stock ask read_suivi_stock before they
 * touch any stock.
 */
#include "core/catalogue/stock.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/catalogue.hpp"

namespace tarveno::catalogue {

namespace {

// A NULL flag reads as 1, so only a stored 0 means untracked. There is no test on active: a
// deactivated product still answers with its own flag.
constexpr std::string_view kSuiviStockSql =
    "SELECT COALESCE(suivi_stock,1) FROM products WHERE id=?1 AND commerce_id=?2";
// No COALESCE here, unlike the variant query: a NULL stock must reach read_current_stock as NULL
// to be refused there.
constexpr std::string_view kProductStockSql =
    "SELECT stock FROM products WHERE id = ?1 AND commerce_id = ?2 AND active = 1";
// The join carries the commerce and active tests for the variant row. A NULL variant stock reads
// as 0, so an entry of 5 on such a variant stores 5.
constexpr std::string_view kVariantStockSql =
    "SELECT COALESCE(pv.stock,0) FROM product_variants pv JOIN products p ON p.id = pv.product_id "
    "WHERE pv.product_id=?1 AND pv.value=?2 AND p.commerce_id=?3 AND p.active=1";
constexpr std::string_view kSetProductStockSql = "UPDATE products SET stock = ?2 WHERE id = ?1 AND commerce_id = ?3";
// Has no commerce condition of its own: it relies on read_current_stock having matched the product
// to the commerce earlier in the same transaction.
constexpr std::string_view kSetVariantStockSql =
    "UPDATE product_variants SET stock = ?3 WHERE product_id = ?1 AND value = ?2";
// The product's total is floored at zero: a stock of 3 moved by -5 becomes 0. A NULL stock stays
// NULL, since the two-argument MAX gives NULL when either argument is.
constexpr std::string_view kMoveProductStockSql =
    "UPDATE products SET stock = MAX(0, stock + ?2) WHERE id = ?1 AND commerce_id = ?3";
constexpr std::string_view kProductExistsSql =
    "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)";
constexpr std::string_view kActiveProductsSql = "SELECT id FROM products WHERE commerce_id=?1 AND active=1";

constexpr std::string_view kOnDemandText =
    "Ce produit est vendu à la demande : il n'a pas de stock à ajuster. Décochez « vendu à la demande » "
    "sur sa fiche pour lui en donner un.";

// The type and quantity test of an adjustment. A quantity that is not a
// finite number gets the refusal of its type.
Status check_type_and_quantity(std::string_view type, double qty) {
    if (type == kAdjustCorrection) {
        // The isfinite test is needed because NaN < 0 is false and would let NaN through. Zero is
        // accepted: a correction may empty the stock.
        if (!std::isfinite(qty) || qty < 0) return fail(CoreError::validation("Le stock corrigé ne peut pas être négatif."));
        return {};
    }
    if (type == kAdjustEntry || type == kAdjustExit) {
        // The direction comes from the type, so the quantity itself must be strictly positive; a
        // negative entry cannot stand in for an exit.
        if (!std::isfinite(qty) || qty <= 0)
            return fail(CoreError::validation(
                "La quantité doit être supérieure à zéro pour une entrée ou une sortie."));
        return {};
    }
    // Refusing every other text here lets adjust_stock treat whatever is neither an entry nor an
    // exit as a correction.
    return fail(CoreError::validation("Type d'ajustement invalide."));
}

// The current stock: the product's (no row or no value is not found) or the
// variant's (no row is "Déclinaison introuvable."); a failed read is its error.
Result<double> read_current_stock(db::Connection& conn, std::string_view commerce_id,
                                  const AdjustStockInput& input) {
    if (!input.variant) {
        db::Stmt st = conn.prepare(kProductStockSql);
        st.bind_all(input.product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        // The column type is tested before the value is read, so that a missing stock is not taken
        // for a number.
        if (!row || st.type(0) == db::ColType::Null) return fail(CoreError::not_found());
        return st.f64(0);
    }
    db::Stmt st = conn.prepare(kVariantStockSql);
    st.bind_all(input.product_id, *input.variant, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail(CoreError::validation("Déclinaison introuvable."));
    return st.f64(0);
}

}  // namespace

Result<bool> read_suivi_stock(db::Connection& conn, std::string_view commerce_id, std::string_view product_id) {
    if (trim_unicode(product_id).empty()) return true;
    TV_TRY_ASSIGN(const auto flag, db::query_i64(conn, kSuiviStockSql, product_id, commerce_id));
    if (!flag) return true;
    return *flag != 0;
}

Result<std::optional<nlohmann::json>> restock(db::Connection& conn, std::string_view commerce_id,
                                              const sync::StockMovement& movement, std::string_view ref,
                                              std::string_view now) {
    TV_TRY_ASSIGN(const bool tracked, read_suivi_stock(conn, commerce_id, movement.product_id));
    if (!tracked) return std::optional<nlohmann::json>();
    // A relative update needs no earlier read. The product's total rises even when a variant is
    // named: with a qty_delta of 2, a product at 10 and its variant at 4 become 12 and 6.
    TV_TRY(db::execute(conn, "UPDATE products SET stock = stock + ?2 WHERE id=?1 AND commerce_id=?3",
                       movement.product_id, movement.qty_delta, commerce_id));
    if (movement.variant) {
        // A variant without a stock of its own matches no row here; the product's update and the
        // movement still go ahead.
        TV_TRY(db::execute(conn,
                           "UPDATE product_variants SET stock = stock + ?3\n"
                           " WHERE product_id=?1 AND value=?2 AND stock IS NOT NULL",
                           movement.product_id, *movement.variant, movement.qty_delta));
    }
    TV_TRY_ASSIGN(nlohmann::json record, sync::write_stock_movement(conn, commerce_id, movement, ref, now));
    return std::optional<nlohmann::json>(std::move(record));
}

Result<double> adjust_stock(db::Connection& conn, const MemberContext& caller, const AdjustStockInput& input) {
    TV_TRY(require_permission(conn, caller, PermissionKey::AdjustStock));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY(check_type_and_quantity(input.adjustment_type, input.qty));
    TV_TRY_ASSIGN(const bool tracked, read_suivi_stock(conn, caller.commerce_id, input.product_id));
    if (!tracked)
        return fail(CoreError::validation(std::string(kOnDemandText)));

    // The read of the current stock and the write share one transaction under
    // the writer lock: a concurrent adjustment waits, then reads our result.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(double current, read_current_stock(conn, caller.commerce_id, input));
    // A correction keeps this value. From a stock of 10 and a quantity of 4, a correction gives 4
    // (delta -6), an entry 14 (delta 4) and an exit 6 (delta -4).
    double next = input.qty;
    if (input.adjustment_type == kAdjustEntry) next = current + input.qty;
    if (input.adjustment_type == kAdjustExit) {
        next = current - input.qty;
        // Refused before any row is written. Taking out exactly the current stock passes and
        // leaves zero.
        if (next < 0) return fail(CoreError::validation("Le stock ne peut pas descendre en dessous de zéro."));
    }
    const std::string now = now_rfc3339();
    const double delta = next - current;

    if (!input.variant) {
        TV_TRY(db::execute(conn, kSetProductStockSql, input.product_id, next, caller.commerce_id));
    } else {
        TV_TRY(db::execute(conn, kSetVariantStockSql, input.product_id, *input.variant, next));
        // The variant gets its new value, while the product's total moves by the same difference:
        // correcting a variant from 4 to 1 takes a product at 10 down to 7.
        TV_TRY(db::execute(conn, kMoveProductStockSql, input.product_id, delta, caller.commerce_id));
    }
    std::optional<std::string_view> variant;
    if (input.variant) variant = *input.variant;
    std::optional<std::string_view> note;
    if (input.note) note = *input.note;
    // The movement carries the signed change, not the quantity entered, which goes to the audit
    // line below with its type.
    TV_TRY(sync::record_stock_movement(conn, caller.commerce_id, input.product_id, variant, delta, "adjustment",
                                       note, now));
    TV_TRY(write_audit_line(conn, caller, "stock_adjust", input.adjustment_type + " de " + plain_number(input.qty),
                            input.product_id, input.qty));
    TV_TRY(txn.commit());
    return next;
}

Result<int64_t> resync_stock(db::Connection& conn, const MemberContext& caller,
                             const std::optional<std::string>& product_id) {
    TV_TRY(require_permission(conn, caller, PermissionKey::EditSettings));
    const std::string now = now_rfc3339();
    std::vector<std::string> ids;
    const std::string named = product_id ? trim_unicode(*product_id) : std::string();
    // One transaction for the whole batch: one commit instead of one per
    // product, and either every baseline is queued or none. The product named
    // is looked up under the write lock too.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    if (!named.empty()) {
        TV_TRY_ASSIGN(auto exists, db::query_i64(conn, kProductExistsSql, named, caller.commerce_id));
        if (!exists || *exists == 0) return fail(CoreError::validation("Produit introuvable."));
        ids.push_back(named);
    } else {
        // The ids are gathered in full first, so this statement is finished before the capture
        // loop starts writing.
        db::Stmt st = conn.prepare(kActiveProductsSql);
        st.bind_all(caller.commerce_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            ids.push_back(st.text(0));
        }
    }
    // Every record of the batch shares the one time taken at the start.
    for (const std::string& id : ids) TV_TRY(sync::capture_stock_level(conn, caller.commerce_id, id, now));
    TV_TRY(write_audit_line(conn, caller, "stock",
                            "Resynchronisation des stocks : " + std::to_string(ids.size()) +
                                " baseline(s) ré-émise(s) vers les autres appareils",
                            std::nullopt, std::nullopt));
    TV_TRY(txn.commit());
    return static_cast<int64_t>(ids.size());
}

}  // namespace tarveno::catalogue

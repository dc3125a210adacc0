/*
 * Runs a stock count from opening to closing. Opening freezes the current stock into one line per
 * product or tracked variant, saving a count fills a line and its variance, and closing writes the
 * counted quantities into the stock and records the differences as movements. Cancelling ends the
 * session without touching stock. The functions that write check access first, then work in one
 * transaction that commits last, and those that act on an existing session test that it is open
 * inside that transaction.
 */
#include "core/catalogue/inventory.hpp"

#include <cmath>
#include <map>
#include <set>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/catalogue/stock.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/catalogue.hpp"

namespace tarveno::catalogue {

namespace {

constexpr std::string_view kInsertSessionSql =
    "INSERT INTO inventory_sessions\n (id, commerce_id, title, scope, scope_value, blind_count, responsible_id, "
    "status, created_at)\n VALUES (?1,?2,?3,?4,?5,?6,?7,'open',?8)";
// A NULL suivi_stock counts as tracked, here and in the two narrower scopes.
constexpr std::string_view kScopeAllSql =
    "SELECT id, code, name, stock FROM products\n WHERE commerce_id=?1 AND active=1 AND COALESCE(suivi_stock,1)=1";
// A product with no positive minimum is left out, and one exactly at its minimum is taken: stock 5
// with stock_min 5 matches.
constexpr std::string_view kScopeAlertSql =
    "SELECT id, code, name, stock FROM products\n WHERE commerce_id=?1 AND active=1 AND COALESCE(suivi_stock,1)=1\n "
    "AND stock_min>0 AND stock<=stock_min";
// The category is found by name. An unknown name makes the subquery NULL, which equals nothing, so
// the session opens with no lines.
constexpr std::string_view kScopeCategorySql =
    "SELECT id, code, name, stock FROM products\n WHERE commerce_id=?1 AND active=1 AND COALESCE(suivi_stock,1)=1\n "
    "AND category_id=(\n SELECT id FROM categories WHERE commerce_id=?1 AND name=?2 LIMIT 1)";
// A variant with NULL stock is not tracked on its own and gets no line.
constexpr std::string_view kTrackedVariantsSql =
    "SELECT id, COALESCE(stock,0) FROM product_variants\n WHERE product_id=?1 AND stock IS NOT NULL ORDER BY sort_order";
constexpr std::string_view kInsertVariantLineSql =
    "INSERT INTO inventory_counts (id, session_id, product_id, product_variant_id, system_qty)\n "
    "VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kInsertProductLineSql =
    "INSERT INTO inventory_counts (id, session_id, product_id, system_qty) VALUES (?1,?2,?3,?4)";
// The join ties the line to the given session, the commerce and the open state at once, so a
// failure of any of them shows up as no row.
constexpr std::string_view kLineSystemQtySql =
    "SELECT ic.system_qty FROM inventory_counts ic\n JOIN inventory_sessions s ON s.id = ic.session_id\n "
    "WHERE ic.id=?1 AND s.commerce_id=?2 AND s.status='open' AND ic.session_id=?3";
// The variant is joined with LEFT JOIN because a product-level line has none; an inner join would
// drop those lines.
constexpr std::string_view kListCountsSql =
    "SELECT ic.id, ic.product_id, p.code, p.name, ic.product_variant_id, pv.value,\n ic.system_qty, "
    "ic.counted_qty, ic.variance, ic.applied\n FROM inventory_counts ic\n JOIN products p ON p.id = "
    "ic.product_id\n LEFT JOIN product_variants pv ON pv.id = ic.product_variant_id\n WHERE ic.session_id=?1\n "
    "ORDER BY p.name COLLATE NOCASE, pv.sort_order";
constexpr std::string_view kStatusSql = "SELECT status FROM inventory_sessions WHERE id=?1 AND commerce_id=?2";
// A line without a count is left alone, whereas a count of 0 is a real count and sets the stock to
// 0. The applied=0 test keeps a line from being applied again.
constexpr std::string_view kLinesToApplySql =
    "SELECT id, product_id, product_variant_id, counted_qty, COALESCE(location,'') FROM inventory_counts\n "
    "WHERE session_id=?1 AND counted_qty IS NOT NULL AND applied=0";
// Variants with NULL stock stay out of the sum, and a product with no tracked variant left gets 0.
constexpr std::string_view kRecomputeSql =
    "UPDATE products SET stock=COALESCE((SELECT SUM(stock) FROM product_variants\n WHERE product_id=?1 AND stock IS "
    "NOT NULL),0)\n WHERE id=?1 AND commerce_id=?2";

// Differences up to this size count as rounding noise of doubles, as between 0.1 + 0.2 and 0.3,
// and produce no movement.
constexpr double kEpsilon = 1e-9;

// Permission is tested before the state of the commerce. Listing passes false for refuse_deleted,
// so the counts of a deleted commerce can still be read; the functions that write pass true.
Status check_access(db::Connection& conn, const MemberContext& caller, bool refuse_deleted) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageInventory));
    if (refuse_deleted) TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    return {};
}

// The status of a session of the commerce; no row is not found, a failed
// read is its error.
Result<std::string> read_status(db::Connection& conn, std::string_view commerce_id, std::string_view session_id) {
    // The commerce is part of the lookup, so a session of another commerce is reported as not
    // found.
    TV_TRY_ASSIGN(auto status, db::query_text(conn, kStatusSql, session_id, commerce_id));
    if (!status) return fail(CoreError::not_found());
    return std::move(*status);
}

// A row of kLinesToApplySql held in memory; its field order must match the braces that fill it in
// close_inventory_session.
struct Line {
    std::string id;
    std::string product_id;
    // None for a line that counts the product as a whole.
    std::optional<std::string> variant_id;
    double counted = 0;
    std::string location;
};

// Writes one counted line into the stock; false when the line must stay
// unapplied (its variant is gone).
Result<bool> apply_line(db::Connection& conn, std::string_view commerce_id, std::string_view session_id,
                        const Line& line, std::string_view now, std::map<std::string, double>& recompute) {
    if (!line.variant_id) {
        double current = 0;
        {
            // The level must be read before the update overwrites it, as the movement carries the
            // difference. Stock 10 counted as 7 gives -3, measured against the stock at closing
            // and not the system quantity frozen at opening.
            db::Stmt st = conn.prepare("SELECT COALESCE(stock,0) FROM products WHERE id=?1 AND commerce_id=?2");
            st.bind_all(line.product_id, commerce_id);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (row) current = st.f64(0);
        }
        // Stock only: the product's updated_at dates its catalogue edits.
        TV_TRY(db::execute(conn, "UPDATE products SET stock=?2 WHERE id=?1 AND commerce_id=?3", line.product_id,
                           line.counted, commerce_id));
        if (std::fabs(line.counted - current) > kEpsilon)
            TV_TRY(sync::record_stock_movement(conn, commerce_id, line.product_id, std::nullopt, line.counted - current,
                                               "inventory", session_id, now));
        return true;
    }
    std::string value;
    double current = 0;
    {
        // The product id is matched too, so a variant row must still belong to the line's product;
        // otherwise the line is reported as not applied and nothing is written.
        db::Stmt st = conn.prepare("SELECT value, COALESCE(stock,0) FROM product_variants WHERE id=?1 AND product_id=?2");
        st.bind_all(*line.variant_id, line.product_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return false;
        value = st.text(0);
        current = st.f64(1);
    }
    TV_TRY(db::execute(conn, "UPDATE product_variants SET stock=?2 WHERE id=?1", *line.variant_id, line.counted));
    // The entry is made even when the difference is 0, so the product of every variant line
    // written here is recomputed. Several variants of one product add up: +2 and -1 leave 1.
    recompute[line.product_id] += line.counted - current;
    // The movement names the variant by its value, not by its id, which is why the value was read
    // along with the stock.
    if (std::fabs(line.counted - current) > kEpsilon)
        TV_TRY(sync::record_stock_movement(conn, commerce_id, line.product_id, std::string_view(value),
                                           line.counted - current, "inventory", session_id, now));
    return true;
}

// Sets a product whose variants were counted to the sum of its tracked
// variants. Elsewhere the variants' movements move the product by what they
// moved (`moved`) and no more: the rest (a product level that no longer was
// its variants' sum) goes out as a movement of the product's own level, so
// that every installation ends at that sum.
Status recompute_product_level(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                               double moved, std::string_view session_id, std::string_view now) {
    // Reads the product's level, once before and once after the recompute; none when the commerce
    // has no such product, in which case no movement is recorded.
    auto level = [&]() -> Result<std::optional<double>> {
        db::Stmt st = conn.prepare("SELECT COALESCE(stock,0) FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return std::optional<double>{};
        return std::optional<double>(st.f64(0));
    };
    TV_TRY_ASSIGN(const std::optional<double> before, level());
    TV_TRY(db::execute(conn, kRecomputeSql, product_id, commerce_id));
    TV_TRY_ASSIGN(const std::optional<double> after, level());
    if (!before || !after) return {};
    // Example: a product at 10 has variants at 4 and 5, counted as 6 and 5. The lines moved 2, the
    // new sum is 11, and the rest is 11 - (10 + 2) = -1.
    const double rest = *after - (*before + moved);
    if (std::fabs(rest) <= kEpsilon) return {};
    return sync::record_stock_movement(conn, commerce_id, product_id, std::nullopt, rest, "inventory", session_id,
                                       now);
}

}  // namespace

// Opens a session and freezes the system quantities its counts will be compared with. The session
// row, its lines and the product reads share one transaction, so the lines show the stock at a
// single moment.
Result<InventorySessionOutput> create_inventory_session(db::Connection& conn, const MemberContext& caller,
                                                        const CreateInventorySessionInput& input) {
    const std::string title = trim_unicode(input.title);
    if (title.empty()) return fail(CoreError::validation("L'intitulé est requis."));
    TV_TRY(check_access(conn, caller, true));
    std::string scope = "all";
    // Any scope other than these two falls back to "all" without an error.
    if (input.scope == "category" || input.scope == "alert") scope = input.scope;
    const std::string id = new_prefixed_uuid("INV-");
    const std::string now = now_rfc3339();

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn, kInsertSessionSql, id, caller.commerce_id, title, scope, input.scope_value,
                       static_cast<int64_t>(input.blind_count ? 1 : 0), caller.account_id, now));
    struct Product {
        std::string id;
        double stock = 0;
    };
    // The products are read out in full and the statement ends with its block before the first
    // line is inserted.
    std::vector<Product> products;
    {
        std::string_view sql = scope == "all" ? kScopeAllSql : (scope == "alert" ? kScopeAlertSql : kScopeCategorySql);
        db::Stmt st = conn.prepare(sql);
        st.bind(1, caller.commerce_id);
        // Only the category statement has a second parameter. A missing value is bound as an empty
        // name.
        if (scope == "category") st.bind(2, input.scope_value.value_or(""));
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            products.push_back({st.text(0), st.f64(3)});
        }
    }
    int64_t lines = 0;
    for (const Product& p : products) {
        std::vector<std::pair<std::string, double>> variants;
        {
            db::Stmt st = conn.prepare(kTrackedVariantsSql);
            st.bind_all(p.id);
            while (true) {
                TV_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                variants.emplace_back(st.text(0), st.f64(1));
            }
        }
        // A product is counted either as a whole or by its tracked variants, never both: three
        // tracked variants give three lines, none gives one.
        if (variants.empty()) {
            TV_TRY(db::execute(conn, kInsertProductLineSql, new_prefixed_uuid("ICN-"), id, p.id, p.stock));
            ++lines;
        }
        for (const auto& [variant_id, stock] : variants) {
            TV_TRY(db::execute(conn, kInsertVariantLineSql, new_prefixed_uuid("ICN-"), id, p.id, variant_id, stock));
            ++lines;
        }
    }
    TV_TRY_ASSIGN(const std::optional<std::string> responsible,
                  db::query_text(conn, "SELECT name FROM accounts WHERE id=?1", caller.account_id));
    TV_TRY(txn.commit());
    return InventorySessionOutput{id,          title,  scope, input.scope_value, input.blind_count,
                                  responsible, "open", now,   std::nullopt,      lines,
                                  0,           0};
}

// Stores a count on its line and returns the variance. Stock does not change until the session is
// closed, and a second count of the same line replaces the first.
Result<double> save_inventory_count(db::Connection& conn, const MemberContext& caller, std::string_view session_id,
                                    const SaveCountInput& input) {
    TV_TRY(check_access(conn, caller, true));
    // The finite test is needed beside the sign test, because NaN < 0 is false and would pass.
    // Zero is accepted.
    if (!std::isfinite(input.counted_qty) || input.counted_qty < 0)
        return fail(CoreError::validation("La quantité comptée ne peut pas être négative."));
    // The open state is read and the count written under the writer lock: a
    // count never lands on a session that a concurrent close just ended.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    double system_qty = 0;
    {
        db::Stmt st = conn.prepare(kLineSystemQtySql);
        st.bind_all(input.count_id, caller.commerce_id, session_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        // A line with no system quantity is treated as not found, since no variance could be
        // computed from it.
        if (!row || st.is_null(0)) return fail(CoreError::not_found());
        system_qty = st.f64(0);
    }
    // Positive means more was found than expected: 8 counted against a system quantity of 10 gives
    // -2.
    const double variance = input.counted_qty - system_qty;
    TV_TRY(db::execute(conn, "UPDATE inventory_counts SET counted_qty=?2, variance=?3, counted_at=?4 WHERE id=?1",
                       input.count_id, input.counted_qty, variance, now_rfc3339()));
    TV_TRY(txn.commit());
    return variance;
}

Result<std::vector<InventoryCountOutput>> list_inventory_counts(db::Connection& conn,
                                                                const MemberContext& caller,
                                                                std::string_view session_id) {
    TV_TRY(check_access(conn, caller, false));
    // Tells an unknown session, which is an error, from a session without lines, which gives an
    // empty list. The commerce is tested here because the listing query filters by session alone.
    TV_TRY_ASSIGN(auto exists,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM inventory_sessions WHERE id=?1 AND commerce_id=?2)",
                                session_id, caller.commerce_id));
    if (!exists || *exists == 0) return fail(CoreError::not_found());
    std::vector<InventoryCountOutput> out;
    db::Stmt st = conn.prepare(kListCountsSql);
    st.bind_all(session_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // The order follows the columns of kListCountsSql; the quantities stay optional because a
        // line not yet counted has no count or variance.
        out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4), st.opt_text(5),
                       st.opt_f64(6), st.opt_f64(7), st.opt_f64(8), st.i64(9) != 0});
    }
    return out;
}

// Applies the counted lines to the stock and ends the session. Stock, movements, applied marks and
// the closed status are written in the same transaction, and the result is the number of lines
// applied, not of lines that changed something.
Result<int64_t> close_inventory_session(db::Connection& conn, const MemberContext& caller,
                                        std::string_view session_id) {
    TV_TRY(check_access(conn, caller, true));
    // The status is read inside the transaction: of two concurrent closes,
    // the second finds the session closed and applies nothing.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(std::string status, read_status(conn, caller.commerce_id, session_id));
    if (status != "open") return fail(CoreError::validation("Cette session est déjà clôturée."));
    const std::string now = now_rfc3339();
    // All lines are loaded before the loop starts, as the loop updates the same table the query
    // reads.
    std::vector<Line> lines;
    {
        db::Stmt st = conn.prepare(kLinesToApplySql);
        st.bind_all(session_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            lines.push_back({st.text(0), st.text(1), st.opt_text(2), st.f64(3), st.text(4)});
        }
    }
    // The products whose variants were counted, with what their variants' lines moved.
    std::map<std::string, double> recompute;
    int64_t applied = 0;
    for (const Line& line : lines) {
        // Tracking is read again at closing because it can have been switched off since the
        // session opened; such a line leaves the stock alone and keeps applied=0.
        TV_TRY_ASSIGN(const bool tracked, read_suivi_stock(conn, caller.commerce_id, line.product_id));
        if (!tracked) continue;
        // A line whose variant was removed while the session was open stays
        // unapplied: its count belongs to no stock that still exists.
        if (!line.variant_id && line.location == kRemovedVariantLocation) continue;
        TV_TRY_ASSIGN(bool done, apply_line(conn, caller.commerce_id, session_id, line, now, recompute));
        if (!done) continue;
        // The mark follows the stock write, so only lines that reached the stock carry it. A line
        // that finds no difference is marked and counted too.
        TV_TRY(db::execute(conn, "UPDATE inventory_counts SET applied=1 WHERE id=?1", line.id));
        ++applied;
    }
    // This waits until every line is applied, because the sum is right only once all counted
    // variants of a product hold their new stock. The map gives one recompute per product.
    for (const auto& [product_id, moved] : recompute)
        TV_TRY(recompute_product_level(conn, caller.commerce_id, product_id, moved, session_id, now));
    TV_TRY(db::execute(conn, "UPDATE inventory_sessions SET status='closed', closed_at=?2 WHERE id=?1", session_id,
                       now));
    // Called after the status update and before the commit, so it runs in the same transaction
    // with the session already closed, and with the same timestamp as the movements.
    TV_TRY(sync::capture_inventory_session(conn, caller.commerce_id, session_id, now));
    TV_TRY(write_audit_line(conn, caller, "inventory_close",
                            "Inventaire clôturé — " + std::to_string(applied) + " ajustement(s) appliqué(s)",
                            session_id, std::nullopt));
    TV_TRY(txn.commit());
    return applied;
}

// Ends an open session without applying anything: counts already saved stay on their lines,
// unapplied.
Status cancel_inventory_session(db::Connection& conn, const MemberContext& caller, std::string_view session_id) {
    TV_TRY(check_access(conn, caller, true));
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(std::string status, read_status(conn, caller.commerce_id, session_id));
    // This refuses a closed session and also one that was already cancelled.
    if (status != "open") return fail(CoreError::validation("Seule une session ouverte peut être annulée."));
    const std::string now = now_rfc3339();
    // A cancelled session gets its end time in closed_at as well, so status and not closed_at
    // tells the two endings apart.
    TV_TRY(db::execute(conn, "UPDATE inventory_sessions SET status='canceled', closed_at=?2 WHERE id=?1", session_id,
                       now));
    TV_TRY(sync::capture_inventory_session(conn, caller.commerce_id, session_id, now));
    TV_TRY(write_audit_line(conn, caller, "inventory_cancel", "Session d'inventaire annulée (aucun ajustement)",
                            session_id, std::nullopt));
    return txn.commit();
}

}  // namespace tarveno::catalogue

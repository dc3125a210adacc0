// Applier of pulled products, with their units, variants and cell codes, the
// stock alignment of a new product and the duplicate-barcode check.
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/stock_counts.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Status delete_missing_product_children(db::Connection& conn, std::string_view table, std::string_view product_id,
                                       const std::vector<std::string>& kept) {
    std::string sql = "DELETE FROM ";
    sql.append(table).append(" WHERE product_id=?1");
    if (!kept.empty()) {
        sql += " AND id NOT IN (";
        for (size_t i = 0; i < kept.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
    }
    db::Stmt st = conn.prepare(sql);
    st.bind(1, product_id);
    int i = 2;
    for (const auto& id : kept) st.bind(i++, id);
    return st.run();
}

constexpr std::string_view kAddProductMovements =
    "UPDATE products SET stock = stock + COALESCE(\n (SELECT SUM(qty_delta) FROM stock_movements WHERE product_id=?1 "
    "AND commerce_id=?2), 0)\n WHERE id=?1 AND commerce_id=?2";

// The unit's, variant's or cell code's INSERT of a pulled child row, new
// rows only: ?1 its id, ?2 the product's, then its list's entries.
const std::string& child_insert_sql(const RowShape& shape) {
    static const std::string units =
        insert_sql(rows::product_unit(), {"id", "product_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    static const std::string variants =
        insert_sql(rows::product_variant(), {"id", "product_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    static const std::string cells =
        insert_sql(rows::product_cell_code(), {"id", "product_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    if (&shape == &rows::product_unit()) return units;
    if (&shape == &rows::product_variant()) return variants;
    return cells;
}

// The UPDATE of a pulled unit or variant: only a row of this product (?2); a
// child id of another product stays as it is.
const std::string& child_update_sql(const RowShape& shape) {
    static const std::string units = update_sql(rows::product_unit(), kUpdated, "id=?1 AND product_id=?2", 2);
    static const std::string variants =
        update_sql(rows::product_variant(), kUpdated, "id=?1 AND product_id=?2", 2);
    return &shape == &rows::product_unit() ? units : variants;
}

// Writes one pulled child row: inserted when new; gives whether it was.
Result<bool> insert_child(db::Connection& conn, const RowShape& shape, std::string_view child_id,
                          std::string_view product_id, const json& row) {
    db::Stmt st = conn.prepare(child_insert_sql(shape));
    st.bind(1, child_id).bind(2, product_id);
    bind_fields(st, 3, shape, kInserted, row);
    TV_TRY(st.run());
    return conn.changes() == 1;
}

Status update_child(db::Connection& conn, const RowShape& shape, std::string_view child_id,
                    std::string_view product_id, const json& row) {
    db::Stmt st = conn.prepare(child_update_sql(shape));
    st.bind(1, child_id).bind(2, product_id);
    bind_fields(st, 3, shape, kUpdated, row);
    return st.run();
}

Status write_units(db::Connection& conn, const std::string& id, const json& p) {
    std::vector<std::string> kept;
    if (const json* units = array_of(p, "units")) {
        for (const json& u : *units) {
            std::string uid = text_or_empty(u, "id");
            if (uid.empty()) continue;
            kept.push_back(uid);
            TV_TRY(insert_child(conn, rows::product_unit(), uid, id, u));
            TV_TRY(update_child(conn, rows::product_unit(), uid, id, u));
        }
    }
    return delete_missing_product_children(conn, "product_units", id, kept);
}

Status write_variants(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    std::vector<std::string> kept;
    if (const json* variants = array_of(p, "variants")) {
        for (const json& v : *variants) {
            std::string vid = text_or_empty(v, "id");
            if (vid.empty()) continue;
            kept.push_back(vid);
            TV_TRY_ASSIGN(const bool inserted, insert_child(conn, rows::product_variant(), vid, id, v));
            if (inserted) {
                // A new variant takes the movements already recorded here.
                TV_TRY(db::execute(
                    conn,
                    "UPDATE product_variants SET stock = stock + COALESCE(\n (SELECT SUM(m.qty_delta) "
                    "FROM stock_movements m\n WHERE m.product_id=?2 AND m.variant=?3 AND "
                    "m.commerce_id=?4), 0)\n WHERE id=?1 AND stock IS NOT NULL",
                    vid, id, text_or_empty(v, "value"), op.commerce_id));
                // A count of the variant that came before it sets its stock.
                TV_TRY_ASSIGN(const std::optional<StockCount> counted,
                              stock_count_of(conn, op.commerce_id, id, text_or_empty(v, "value")));
                if (counted) {
                    TV_TRY(
                        set_level_from_count(conn, op.commerce_id, id, text_or_empty(v, "value"), *counted));
                }
            }
            TV_TRY(update_child(conn, rows::product_variant(), vid, id, v));
        }
    }
    return delete_missing_product_children(conn, "product_variants", id, kept);
}

Status write_cell_codes(db::Connection& conn, const std::string& id, const json& p) {
    TV_TRY(db::execute(conn, "DELETE FROM product_cell_codes WHERE product_id=?1", id));
    if (const json* cells = array_of(p, "cell_codes")) {
        for (const json& c : *cells) {
            std::string cid = text_or_empty(c, "id");
            if (cid.empty() || blank(text_or_empty(c, "barcode"))) continue;
            TV_TRY(insert_child(conn, rows::product_cell_code(), cid, id, c));
        }
    }
    return {};
}

Status write_children(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    TV_TRY(write_units(conn, id, p));
    TV_TRY(write_variants(conn, op, id, p));
    return write_cell_codes(conn, id, p);
}

// A stock baseline that an earlier version parked when it arrived before its
// product, applied now that the product exists (counts arriving early are now
// kept with their time in stock_counts, applied just after). A baseline that
// cannot be read fails the product's record (held and replayed, the baseline
// still parked), rather than passing for "nothing parked": the product would
// keep stock 0 and the baseline would never apply, since only a new product
// runs this step.
Status apply_parked_baseline(db::Connection& conn, const PendingOp& op, const std::string& id) {
    TV_TRY_ASSIGN(const std::optional<std::string> parked,
                  db::query_text(conn,
                                 "SELECT payload FROM pending_stock_baselines WHERE product_id=?1 AND commerce_id=?2",
                                 id, op.commerce_id));
    if (!parked) return {};
    if (auto baseline = parse_payload(*parked)) {
        bool found = false;
        TV_TRY(apply_stock_baseline(conn, op.commerce_id, id, *baseline, &found));
        TV_TRY(db::execute(conn, kAddProductMovements, id, op.commerce_id));
        if (const json* variants = array_of(*baseline, "variants")) {
            for (const json& v : *variants) {
                std::string value = text_or_empty(v, "value");
                if (value.empty()) continue;
                TV_TRY(db::execute(conn,
                                   "UPDATE product_variants SET stock = stock + COALESCE((SELECT SUM(m.qty_delta) FROM "
                                   "stock_movements m WHERE m.product_id=?1 AND m.variant=?2 AND m.commerce_id=?3), 0) "
                                   "WHERE product_id=?1 AND value=?2 AND stock IS NOT NULL",
                                   id, value, op.commerce_id));
            }
        }
    }
    return db::execute(conn, "DELETE FROM pending_stock_baselines WHERE product_id=?1", id);
}

// The name of another active product of the commerce (?1) that holds the
// code ?2, other than ?3.
constexpr std::string_view kBarcodeHolderSql =
    "SELECT nom FROM (\n SELECT p.name AS nom FROM products p\n WHERE p.commerce_id=?1 AND p.active=1 AND "
    "p.id != ?3\n AND (p.barcode = ?2 COLLATE NOCASE OR p.code = ?2 COLLATE NOCASE)\n UNION ALL\n SELECT "
    "p.name AS nom FROM product_variants v\n JOIN products p ON p.id = v.product_id\n WHERE p.commerce_id=?1 "
    "AND p.active=1 AND p.id != ?3\n AND v.barcode = ?2 COLLATE NOCASE\n UNION ALL\n SELECT p.name AS nom "
    "FROM product_units u\n JOIN products p ON p.id = u.product_id\n WHERE p.commerce_id=?1 AND p.active=1 "
    "AND p.id != ?3\n AND u.barcode = ?2 COLLATE NOCASE\n UNION ALL\n SELECT p.name AS nom FROM "
    "product_cell_codes cc\n JOIN products p ON p.id = cc.product_id\n WHERE p.commerce_id=?1 AND "
    "p.active=1 AND p.id != ?3\n AND cc.barcode = ?2 COLLATE NOCASE\n) LIMIT 1";

Status check_duplicate_barcodes(db::Connection& conn, const PendingOp& op, const std::string& id) {
    std::vector<std::string> codes;
    TV_TRY_ASSIGN(const std::optional<std::string> own,
                  db::query_text(conn, "SELECT barcode FROM products WHERE id=?1 AND commerce_id=?2", id,
                                 op.commerce_id));
    if (own && !blank(*own)) codes.push_back(*own);
    {
        db::Stmt st = conn.prepare(
            "SELECT barcode FROM product_variants WHERE product_id=?1\n AND barcode IS NOT NULL AND TRIM(barcode) != ''\n"
            " UNION ALL\n SELECT barcode FROM product_units WHERE product_id=?1\n AND barcode IS NOT NULL AND "
            "TRIM(barcode) != ''\n UNION ALL\n SELECT barcode FROM product_cell_codes WHERE product_id=?1\n AND "
            "TRIM(barcode) != ''");
        st.bind(1, id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            codes.push_back(st.text(0));
        }
    }
    for (const auto& code : codes) {
        TV_TRY_ASSIGN(const std::optional<std::string> other,
                      db::query_text(conn, kBarcodeHolderSql, op.commerce_id, code, id));
        if (!other) continue;
        TV_TRY(record_sync_conflict(conn, op.commerce_id, "barcode_dup", id, op.id, std::nullopt,
                                    "Code-barres « " + code + " » en double : ce produit et « " + *other +
                                        " » le portent tous les deux (probablement posé hors-ligne sur deux "
                                        "appareils). Corrigez le code de l'un des deux produits."));
    }
    return {};
}

}  // namespace

namespace {

// A catalogue edit made on two devices: the one applied here wins and the
// shop is told to check the other.
Status note_concurrent_edit(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p,
                            const std::string& stored_updated_at) {
    auto base = opt_text(p, "base_updated_at");
    if (!base || base->empty() || *base == stored_updated_at) return {};
    db::Stmt st = conn.prepare("SELECT code, cost, price FROM products WHERE id=?1 AND commerce_id=?2");
    st.bind_all(id, op.commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return {};
    const std::string code = text_or_empty(p, "code");
    const double cost = number_or(p, "cost", 0);
    const double price = number_or(p, "price", 0);
    if (!(st.text(0) != code || std::fabs(st.f64(1) - cost) > 0.01 || std::fabs(st.f64(2) - price) > 0.01)) {
        return {};
    }
    return record_sync_conflict(conn, op.commerce_id, "product_edit", id, op.id, std::nullopt,
                                "Édition concurrente du produit " + id +
                                    " : prix/coût/code modifiés sur deux appareils ; version " +
                                    text_or_empty(p, "updated_at") +
                                    " appliquée — une modification locale a pu être écrasée, à vérifier.");
}

Status update_product(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    static const std::string sql = update_sql(rows::product(), kUpdated, "id=?1 AND commerce_id=?2", 2);
    db::Stmt st = conn.prepare(sql);
    st.bind(1, id).bind(2, op.commerce_id);
    bind_fields(st, 3, rows::product(), kUpdated, p);
    return st.run();
}

// A new product whose code another product of the commerce holds fails its
// UNIQUE constraint here and is held: no child rows are written under a
// product that does not exist, and its parked baseline stays. Gives whether
// the row is new.
Result<bool> insert_product(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    static const std::string sql =
        insert_sql(rows::product(), {"id", "commerce_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    db::Stmt st = conn.prepare(sql);
    st.bind(1, id).bind(2, op.commerce_id);
    bind_fields(st, 3, rows::product(), kInserted, p);
    TV_TRY(st.run());
    return conn.changes() != 0;
}

}  // namespace

Status apply_product_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "products", id, op.commerce_id, "produit"));
    // The last catalogue edit wins. Only catalogue edits date a product: a
    // stock change (sale, return, cancellation, count, adjustment, reception)
    // leaves updated_at alone, so an edit made elsewhere before such a change
    // here still wins over the older version kept here. A failed read fails
    // the record rather than passing for a missing product.
    TV_TRY_ASSIGN(auto stored, db::query_text(conn,
                                              "SELECT COALESCE(updated_at,'') FROM products WHERE id=?1 AND "
                                              "commerce_id=?2",
                                              id, op.commerce_id));
    if (stored) {
        // The newer write by stamp, then record id, in any order.
        TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "product", id, stamp_of(op), true));
        if (!newer) return check_duplicate_barcodes(conn, op, id);
        TV_TRY(note_concurrent_edit(conn, op, id, p, *stored));
        TV_TRY(update_product(conn, op, id, p));
        TV_TRY(write_children(conn, op, id, p));
        return check_duplicate_barcodes(conn, op, id);
    }
    TV_TRY_ASSIGN(const bool inserted, insert_product(conn, op, id, p));
    // The id exists but its stamp could not be read: nothing to align.
    if (!inserted) return check_duplicate_barcodes(conn, op, id);
    TV_TRY(claim_row_write(conn, op.commerce_id, "product", id, stamp_of(op), false));
    TV_TRY(write_children(conn, op, id, p));
    TV_TRY(db::execute(conn, kAddProductMovements, id, op.commerce_id));
    TV_TRY(apply_parked_baseline(conn, op, id));
    // The counts of the product that arrived before it.
    TV_TRY(apply_known_counts(conn, op.commerce_id, id));
    return check_duplicate_barcodes(conn, op, id);
}

}  // namespace tarveno::sync::apply

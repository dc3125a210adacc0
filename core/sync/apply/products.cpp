// Applier of pulled products, with their units, variants and cell codes, the
// stock alignment of a new product and the duplicate-barcode check.
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"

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

Status write_children(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    std::vector<std::string> kept;
    if (const json* units = array_of(p, "units")) {
        for (const json& u : *units) {
            std::string uid = text_or_empty(u, "id");
            if (uid.empty()) continue;
            kept.push_back(uid);
            TV_TRY(db::execute(conn,
                               "INSERT INTO product_units (id, product_id, name, factor, price, ref_unit_id, barcode, "
                               "sort_order)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO NOTHING",
                               uid, id, text_or_empty(u, "name"), number_or(u, "factor", 1), number_or(u, "price", 0),
                               opt_text(u, "ref_unit_id"), opt_text(u, "barcode"), integer_or_zero(u, "sort_order")));
            // Only a unit of this product: a unit id of another product stays as it is.
            TV_TRY(db::execute(conn,
                               "UPDATE product_units SET name=?2, factor=?3, price=?4, ref_unit_id=?5, barcode=?6, "
                               "sort_order=?7 WHERE id=?1 AND product_id=?8",
                               uid, text_or_empty(u, "name"), number_or(u, "factor", 1), number_or(u, "price", 0),
                               opt_text(u, "ref_unit_id"), opt_text(u, "barcode"), integer_or_zero(u, "sort_order"),
                               id));
        }
    }
    TV_TRY(delete_missing_product_children(conn, "product_units", id, kept));
    kept.clear();
    if (const json* variants = array_of(p, "variants")) {
        for (const json& v : *variants) {
            std::string vid = text_or_empty(v, "id");
            if (vid.empty()) continue;
            kept.push_back(vid);
            std::string value = text_or_empty(v, "value");
            TV_TRY(db::execute(conn,
                               "INSERT INTO product_variants (id, product_id, value, stock, price, barcode, sort_order)\n"
                               " VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO NOTHING",
                               vid, id, value, opt_number(v, "stock"), opt_number(v, "price"), opt_text(v, "barcode"),
                               integer_or_zero(v, "sort_order")));
            if (conn.changes() == 1) {
                TV_TRY(db::execute(conn,
                                   "UPDATE product_variants SET stock = stock + COALESCE(\n (SELECT SUM(m.qty_delta) "
                                   "FROM stock_movements m\n WHERE m.product_id=?2 AND m.variant=?3 AND "
                                   "m.commerce_id=?4), 0)\n WHERE id=?1 AND stock IS NOT NULL",
                                   vid, id, value, op.commerce_id));
            }
            TV_TRY(db::execute(conn,
                               "UPDATE product_variants SET value=?2, price=?3, barcode=?4, sort_order=?5 "
                               "WHERE id=?1 AND product_id=?6",
                               vid, value, opt_number(v, "price"), opt_text(v, "barcode"),
                               integer_or_zero(v, "sort_order"), id));
        }
    }
    TV_TRY(delete_missing_product_children(conn, "product_variants", id, kept));
    TV_TRY(db::execute(conn, "DELETE FROM product_cell_codes WHERE product_id=?1", id));
    if (const json* cells = array_of(p, "cell_codes")) {
        for (const json& c : *cells) {
            std::string cid = text_or_empty(c, "id");
            std::string barcode = text_or_empty(c, "barcode");
            if (cid.empty() || blank(barcode)) continue;
            TV_TRY(db::execute(conn,
                               "INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode)\n"
                               " VALUES (?1,?2,?3,?4,?5) ON CONFLICT(id) DO NOTHING",
                               cid, id, text_or_empty(c, "unit"), text_or_empty(c, "variant"), barcode));
        }
    }
    return {};
}

Status apply_parked_baseline(db::Connection& conn, const PendingOp& op, const std::string& id) {
    auto parked = db::query_text(conn, "SELECT payload FROM pending_stock_baselines WHERE product_id=?1 AND commerce_id=?2",
                                 id, op.commerce_id);
    if (!parked || !*parked) return {};
    if (auto baseline = parse_payload(**parked)) {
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

Status check_duplicate_barcodes(db::Connection& conn, const PendingOp& op, const std::string& id) {
    std::vector<std::string> codes;
    if (auto own = db::query_text(conn, "SELECT barcode FROM products WHERE id=?1 AND commerce_id=?2", id,
                                  op.commerce_id);
        own && *own && !blank(**own)) {
        codes.push_back(**own);
    }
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
        auto other = db::query_text(
            conn,
            "SELECT nom FROM (\n SELECT p.name AS nom FROM products p\n WHERE p.commerce_id=?1 AND p.active=1 AND "
            "p.id != ?3\n AND (p.barcode = ?2 COLLATE NOCASE OR p.code = ?2 COLLATE NOCASE)\n UNION ALL\n SELECT "
            "p.name AS nom FROM product_variants v\n JOIN products p ON p.id = v.product_id\n WHERE p.commerce_id=?1 "
            "AND p.active=1 AND p.id != ?3\n AND v.barcode = ?2 COLLATE NOCASE\n UNION ALL\n SELECT p.name AS nom "
            "FROM product_units u\n JOIN products p ON p.id = u.product_id\n WHERE p.commerce_id=?1 AND p.active=1 "
            "AND p.id != ?3\n AND u.barcode = ?2 COLLATE NOCASE\n UNION ALL\n SELECT p.name AS nom FROM "
            "product_cell_codes cc\n JOIN products p ON p.id = cc.product_id\n WHERE p.commerce_id=?1 AND "
            "p.active=1 AND p.id != ?3\n AND cc.barcode = ?2 COLLATE NOCASE\n) LIMIT 1",
            op.commerce_id, code, id);
        if (!other || !*other) continue;
        TV_TRY(record_sync_conflict(conn, op.commerce_id, "barcode_dup", id, op.id, std::nullopt,
                                    "Code-barres « " + code + " » en double : ce produit et « " + **other +
                                        " » le portent tous les deux (probablement posé hors-ligne sur deux "
                                        "appareils). Corrigez le code de l'un des deux produits."));
    }
    return {};
}

// True when the edit stamped `incoming` is newer than the one stamped
// `stored`: as instants when both read as times (the fraction's length may
// differ), else as texts.
bool edited_after(const std::string& incoming, const std::string& stored) {
    auto a = parse_time(incoming);
    auto b = parse_time(stored);
    if (a && b) return *a > *b;
    return incoming > stored;
}

}  // namespace

Status apply_product_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "produit"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "products", id, op.commerce_id, "produit"));
    std::string updated_at = text_or_empty(p, "updated_at");
    // The last catalogue edit wins. Only catalogue edits date a product: a
    // stock change (sale, return, cancellation, count, adjustment, reception)
    // leaves updated_at alone, so an edit made elsewhere before such a change
    // here still wins over the older version kept here. A failed read fails
    // the record rather than passing for a missing product.
    TV_TRY_ASSIGN(auto stored, db::query_text(conn,
                                              "SELECT COALESCE(updated_at,'') FROM products WHERE id=?1 AND "
                                              "commerce_id=?2",
                                              id, op.commerce_id));
    const bool found = stored.has_value();
    std::string code = text_or_empty(p, "code");
    double cost = number_or(p, "cost", 0);
    double price = number_or(p, "price", 0);
    if (found && !edited_after(updated_at, *stored)) return check_duplicate_barcodes(conn, op, id);
    if (found) {
        auto base = opt_text(p, "base_updated_at");
        if (base && !base->empty() && *base != *stored) {
            db::Stmt st = conn.prepare("SELECT code, cost, price FROM products WHERE id=?1 AND commerce_id=?2");
            st.bind_all(id, op.commerce_id);
            auto row = st.step();
            if (row && *row &&
                (st.text(0) != code || std::fabs(st.f64(1) - cost) > 0.01 || std::fabs(st.f64(2) - price) > 0.01)) {
                TV_TRY(record_sync_conflict(conn, op.commerce_id, "product_edit", id, op.id, std::nullopt,
                                            "Édition concurrente du produit " + id +
                                                " : prix/coût/code modifiés sur deux appareils ; version " +
                                                updated_at +
                                                " appliquée — une modification locale a pu être écrasée, à vérifier."));
            }
        }
        TV_TRY(db::execute(conn,
                           "UPDATE products SET code=?2, name=?3, category_id=?4, supplier_id=?5, base_unit=?6,\n "
                           "stock_min=?7, stock_max=?8, cost=?9, price=?10, active=?11, photo_path=?12,\n "
                           "price_matrix=?13, barcode=?14, updated_at=?15, suivi_stock=?17\n WHERE id=?1 AND "
                           "commerce_id=?16",
                           id, code, text_or_empty(p, "name"), opt_text(p, "category_id"), opt_text(p, "supplier_id"),
                           text_or_empty(p, "base_unit"), number_or(p, "stock_min", 0), opt_number(p, "stock_max"),
                           cost, price, opt_integer(p, "active").value_or(1), opt_text(p, "photo_path"),
                           opt_text(p, "price_matrix"), opt_text(p, "barcode"), updated_at, op.commerce_id,
                           opt_integer(p, "suivi_stock").value_or(1)));
        TV_TRY(write_children(conn, op, id, p));
        return check_duplicate_barcodes(conn, op, id);
    }
    // A new product whose code another product of the commerce holds fails
    // its UNIQUE constraint here and is held: no child rows are written under
    // a product that does not exist, and its parked baseline stays.
    TV_TRY(db::execute(conn,
                       "INSERT INTO products\n (id, commerce_id, code, name, category_id, supplier_id, base_unit,\n "
                       "stock, stock_min, stock_max, cost, price, active, photo_path, price_matrix, barcode,\n "
                       "updated_at, suivi_stock)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
                       "ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, code, text_or_empty(p, "name"), opt_text(p, "category_id"),
                       opt_text(p, "supplier_id"), text_or_empty(p, "base_unit"), number_or(p, "stock", 0),
                       number_or(p, "stock_min", 0), opt_number(p, "stock_max"), cost, price,
                       opt_integer(p, "active").value_or(1), opt_text(p, "photo_path"), opt_text(p, "price_matrix"),
                       opt_text(p, "barcode"), updated_at, opt_integer(p, "suivi_stock").value_or(1)));
    if (conn.changes() == 0) {
        // The id exists but its stamp could not be read: nothing to align.
        return check_duplicate_barcodes(conn, op, id);
    }
    TV_TRY(write_children(conn, op, id, p));
    TV_TRY(db::execute(conn, kAddProductMovements, id, op.commerce_id));
    TV_TRY(apply_parked_baseline(conn, op, id));
    return check_duplicate_barcodes(conn, op, id);
}

}  // namespace tarveno::sync::apply

#include "core/sync/capture/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kProductSql =
    "SELECT code, name, category_id, supplier_id, base_unit, stock_min, stock_max, cost, price, active, "
    "photo_path, price_matrix, barcode, updated_at, COALESCE(suivi_stock,1) FROM products WHERE id=?1 AND "
    "commerce_id=?2";
constexpr std::string_view kUnitsSql =
    "SELECT id, name, factor, price, ref_unit_id, barcode, sort_order FROM product_units WHERE product_id=?1";
constexpr std::string_view kVariantsSql =
    "SELECT id, value, stock, price, barcode, sort_order FROM product_variants WHERE product_id=?1";
constexpr std::string_view kCellCodesSql =
    "SELECT id, unit_name, variant_value, barcode FROM product_cell_codes WHERE product_id=?1";
constexpr std::string_view kCategorySql =
    "SELECT name, sort_order, updated_at FROM categories WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kStockSql = "SELECT stock FROM products WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kVariantStockSql =
    "SELECT value, stock FROM product_variants WHERE product_id=?1 AND stock IS NOT NULL";
constexpr std::string_view kInventorySql =
    "SELECT title, scope, scope_value, blind_count, responsible_id, status, created_at, closed_at FROM "
    "inventory_sessions WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kCountsSql =
    "SELECT id, product_id, product_variant_id, location, system_qty, counted_qty, variance, applied, "
    "counted_at "
    "FROM inventory_counts WHERE session_id=?1";
constexpr std::string_view kAttachmentSql =
    "SELECT owner_type, owner_id, data_url, created_at FROM attachments WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kStockMovementInsertSql =
    "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at) "
    "VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8)";

// Runs a child statement with the parent id as ?1.
template <class Reader>
[[nodiscard]] Result<nlohmann::json> child_rows(db::Connection& conn, std::string_view sql,
                                                std::string_view parent_id, Reader reader) {
    db::Stmt st = conn.prepare(sql);
    TV_TRY(bind_text_params(st, {parent_id}));
    return reader(st);
}
}  // namespace

Status capture_product(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                       std::string_view operation, std::string_view now,
                       std::optional<std::string_view> base_updated_at) {
    ProductSnapshot p;
    {
        db::Stmt st = conn.prepare(kProductSql);
        TV_TRY_ASSIGN(p, read_product_snapshot(st, product_id, commerce_id));
    }
    TV_TRY_ASSIGN(nlohmann::json units, child_rows(conn, kUnitsSql, product_id, read_product_unit_snapshots));
    TV_TRY_ASSIGN(nlohmann::json variants,
                  child_rows(conn, kVariantsSql, product_id, read_product_variant_snapshots));
    TV_TRY_ASSIGN(nlohmann::json cells,
                  child_rows(conn, kCellCodesSql, product_id, read_product_cell_code_snapshots));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));

    nlohmann::json o = nlohmann::json::object();
    o["active"] = p.active;
    o["barcode"] = json_opt_text(p.barcode);
    o["base_unit"] = p.base_unit;
    o["base_updated_at"] = json_opt_text(base_updated_at);
    o["category_id"] = json_opt_text(p.category_id);
    o["cell_codes"] = std::move(cells);
    o["code"] = p.code;
    o["cost"] = p.cost;
    o["id"] = std::string(product_id);
    o["name"] = p.name;
    o["photo_path"] = json_opt_text(p.photo_path);
    o["price"] = p.price;
    o["price_matrix"] = json_opt_text(p.price_matrix);
    o["stock_max"] = json_opt_number(p.stock_max);
    o["stock_min"] = p.stock_min;
    o["suivi_stock"] = p.suivi_stock;
    o["supplier_id"] = json_opt_text(p.supplier_id);
    o["units"] = std::move(units);
    o["updated_at"] = p.updated_at;
    o["variants"] = std::move(variants);
    return append_payload(conn, commerce_id, "product", product_id, operation, o, device, now);
}

Status capture_category(db::Connection& conn, std::string_view commerce_id, std::string_view category_id,
                        std::string_view now) {
    CategorySnapshot c;
    {
        db::Stmt st = conn.prepare(kCategorySql);
        TV_TRY_ASSIGN(c, read_category_snapshot(st, category_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["id"] = std::string(category_id);
    o["name"] = c.name;
    o["sort_order"] = c.sort_order;
    o["updated_at"] = c.updated_at;
    return append_payload(conn, commerce_id, "category", category_id, "upsert", o, device, now);
}

Status capture_stock_level(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                           std::string_view now) {
    StockLevelSnapshot s;
    {
        db::Stmt st = conn.prepare(kStockSql);
        TV_TRY_ASSIGN(s, read_stock_level_snapshot(st, product_id, commerce_id));
    }
    TV_TRY_ASSIGN(nlohmann::json variants,
                  child_rows(conn, kVariantStockSql, product_id, read_variant_stock_snapshots));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["id"] = std::string(product_id);
    o["stock"] = s.stock;
    o["variants"] = std::move(variants);
    return append_payload(conn, commerce_id, "stock_set", product_id, "set", o, device, now);
}

Status record_stock_movement(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                             std::optional<std::string_view> variant, double qty_delta, std::string_view kind,
                             std::optional<std::string_view> ref, std::string_view now) {
    // The movement row and its change record go together: a savepoint inside
    // the caller's transaction, a transaction of their own otherwise.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    std::string movement_id = new_prefixed_id("STM-");
    {
        db::Stmt st = conn.prepare(kStockMovementInsertSql);
        st.bind(1, movement_id).bind(2, commerce_id).bind(3, product_id).bind(4, variant);
        st.bind(5, qty_delta).bind(6, kind).bind(7, ref).bind(8, now);
        TV_TRY(st.run());
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json m = nlohmann::json::object();
    m["id"] = movement_id;
    m["kind"] = std::string(kind);
    m["product_id"] = std::string(product_id);
    m["qty_delta"] = qty_delta;
    m["variant"] = json_opt_text(variant);
    nlohmann::json o = nlohmann::json::object();
    o["ref"] = json_opt_text(ref);
    o["stock_movements"] = nlohmann::json::array({std::move(m)});
    TV_TRY(append_payload(conn, commerce_id, "stock_adjustment", product_id, "update", o, device, now));
    return txn.commit();
}

Status capture_inventory_session(db::Connection& conn, std::string_view commerce_id,
                                 std::string_view session_id, std::string_view now) {
    InventorySessionSnapshot s;
    {
        db::Stmt st = conn.prepare(kInventorySql);
        TV_TRY_ASSIGN(s, read_inventory_session_snapshot(st, session_id, commerce_id));
    }
    TV_TRY_ASSIGN(nlohmann::json counts,
                  child_rows(conn, kCountsSql, session_id, read_inventory_count_snapshots));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["blind_count"] = s.blind_count;
    o["closed_at"] = json_opt_text(s.closed_at);
    o["counts"] = std::move(counts);
    o["created_at"] = s.created_at;
    o["id"] = std::string(session_id);
    o["responsible_id"] = json_opt_text(s.responsible_id);
    o["scope"] = s.scope;
    o["scope_value"] = json_opt_text(s.scope_value);
    o["status"] = s.status;
    o["title"] = s.title;
    return append_payload(conn, commerce_id, "inventory", session_id, "insert", o, device, now);
}

Status capture_attachment(db::Connection& conn, std::string_view commerce_id, std::string_view attachment_id,
                          std::string_view now) {
    AttachmentSnapshot a;
    {
        db::Stmt st = conn.prepare(kAttachmentSql);
        TV_TRY_ASSIGN(a, read_attachment_snapshot(st, attachment_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["created_at"] = a.created_at;
    o["data_url"] = a.data_url;
    o["id"] = std::string(attachment_id);
    o["owner_id"] = a.owner_id;
    o["owner_type"] = a.owner_type;
    return append_payload(conn, commerce_id, "attachment", attachment_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

#include "core/sync/capture/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kStockMovementInsertSql =
    "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at) "
    "VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8)";

}  // namespace

Status capture_product(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                       std::string_view operation, std::string_view now,
                       std::optional<std::string_view> base_updated_at) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::product(), {product_id, commerce_id}, product_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(product_id);
    o["base_updated_at"] = json_opt_text(base_updated_at);
    return append_payload(conn, commerce_id, "product", product_id, operation, o, device, now);
}

Status capture_category(db::Connection& conn, std::string_view commerce_id, std::string_view category_id,
                        std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::category(), {category_id, commerce_id}, category_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(category_id);
    return append_payload(conn, commerce_id, "category", category_id, "upsert", o, device, now);
}

Status capture_stock_level(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                           std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::stock_level(), {product_id, commerce_id}, product_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(product_id);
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
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::inventory(), {session_id, commerce_id}, session_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(session_id);
    return append_payload(conn, commerce_id, "inventory", session_id, "insert", o, device, now);
}

Status capture_attachment(db::Connection& conn, std::string_view commerce_id, std::string_view attachment_id,
                          std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::attachment(), {attachment_id, commerce_id}, attachment_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(attachment_id);
    return append_payload(conn, commerce_id, "attachment", attachment_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

#include "core/sync/capture/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/base/ids.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"
#include "core/sync/stock_counts.hpp"
#include "core/sync/write_clock.hpp"

namespace tarveno::sync {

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
    // The count is each level as it stands: the write is stamped after every
    // movement stored here, so every installation holds the count plus the
    // movements written after it, this one too.
    std::vector<std::pair<std::string, double>> levels;
    if (const auto& stock = o["stock"]; stock.is_number()) levels.emplace_back("", stock.get<double>());
    if (auto v = o.find("variants"); v != o.end() && v->is_array()) {
        for (const nlohmann::json& variant : *v) {
            auto value = variant.find("value");
            if (value == variant.end() || !value->is_string() || value->get<std::string>().empty()) continue;
            auto stock = variant.find("stock");
            if (stock == variant.end() || !stock->is_number()) continue;
            levels.emplace_back(value->get<std::string>(), stock->get<double>());
        }
    }
    // Stamped after every count and movement of the product known here, the
    // count is this installation's newest: its own record, pulled back, and
    // any count written before it change nothing here.
    TV_TRY_ASSIGN(const std::optional<Stamp> replaced, newest_stock_stamp(conn, commerce_id, product_id));
    TV_TRY_ASSIGN(const AppendedOp op, append_payload_with_id(conn, commerce_id, "stock_set", product_id, "set", o,
                                                              device, now, replaced));
    for (const auto& [variant, stock] : levels)
        TV_TRY(claim_own_stock_count(conn, commerce_id, product_id, variant, {op.stamp, op.id}, stock));
    return {};
}

Result<nlohmann::json> write_stock_movement(db::Connection& conn, std::string_view commerce_id,
                                            const StockMovement& movement, std::optional<std::string_view> ref,
                                            std::string_view now) {
    const RowShape& list = rows::stock_movement();
    nlohmann::json m = nlohmann::json::object();
    field(m, list, "id") = std::string(movement.id);
    field(m, list, "product_id") = std::string(movement.product_id);
    field(m, list, "variant") = json_opt_text(movement.variant);
    field(m, list, "qty_delta") = movement.qty_delta;
    field(m, list, "kind") = std::string(movement.kind);
    // The movement goes by its write's stamp, the one its record carries as
    // created_at; its date is the writer's clock, carried beside it when the
    // two differ (the stamp then follows a later stamp seen here).
    // A movement is stamped after the product's newest count: one made here
    // after a count is never taken for part of it.
    TV_TRY_ASSIGN(const std::optional<Stamp> count, newest_count_stamp(conn, commerce_id, movement.product_id));
    TV_TRY_ASSIGN(const Stamp stamp, write_stamp(conn, now, count));
    if (stamp.text() != now) m["created_at"] = std::string(now);
    // The row from the same values: its document's reference, date and stamp first.
    static const std::string insert =
        insert_sql(list, {"id", "commerce_id", "ref", "created_at", "stamp"}, kInserted, "");
    TV_TRY(write_fields(conn, insert, list, kInserted, m, movement.id, commerce_id, ref, now, stamp));
    TV_TRY(settle_on_newest_count(conn, commerce_id, movement.product_id, movement.variant, stamp));
    return m;
}

Status record_stock_movement(db::Connection& conn, std::string_view commerce_id, std::string_view product_id,
                             std::optional<std::string_view> variant, double qty_delta, std::string_view kind,
                             std::optional<std::string_view> ref, std::string_view now) {
    // The movement row and its change record go together: a savepoint inside
    // the caller's transaction, a transaction of their own otherwise.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    const std::string movement_id = new_prefixed_id("STM-");
    TV_TRY_ASSIGN(nlohmann::json movement,
                  write_stock_movement(conn, commerce_id,
                                       {.id = movement_id,
                                        .product_id = product_id,
                                        .variant = variant,
                                        .qty_delta = qty_delta,
                                        .kind = kind},
                                       ref, now));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    const RowShape& list = rows::stock_adjustment();
    nlohmann::json o = nlohmann::json::object();
    field(o, list, "ref") = json_opt_text(ref);
    field(o, list, "stock_movements") = nlohmann::json::array({std::move(movement)});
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

/*
 * Appends change records for suppliers and purchases to the outbox, each built by reading the
 * stored row, adding its id and handing it over with the device id. The row must be written before
 * the capture.
 */
#include "core/sync/capture/supplier.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

Status capture_supplier(db::Connection& conn, std::string_view commerce_id, std::string_view supplier_id,
                        std::string_view operation, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::supplier(), {supplier_id, commerce_id}, supplier_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(supplier_id);
    // The caller's operation word goes into the record unchanged.
    return append_payload(conn, commerce_id, "supplier", supplier_id, operation, o, device, now);
}

Status capture_purchase(db::Connection& conn, std::string_view commerce_id, std::string_view purchase_id,
                        std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::purchase(), {purchase_id, commerce_id}, purchase_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(purchase_id);
    // The word is fixed here, unlike a supplier's, so a new purchase and a changed one give the
    // same kind of record.
    return append_payload(conn, commerce_id, "purchase", purchase_id, "upsert", o, device, now);
}

}  // namespace tarveno::sync

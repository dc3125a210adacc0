#include "core/sync/capture/supplier.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/capture/balances.hpp"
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
    return append_payload(conn, commerce_id, "supplier", supplier_id, operation, o, device, now);
}

Status capture_purchase(db::Connection& conn, std::string_view commerce_id, std::string_view purchase_id,
                        std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::purchase(), {purchase_id, commerce_id}, purchase_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(purchase_id);
    return append_payload(conn, commerce_id, "purchase", purchase_id, "upsert", o, device, now);
}

Status capture_supplier_debt(db::Connection& conn, std::string_view commerce_id, std::string_view debt_id,
                             std::string_view supplier_id, std::optional<std::string_view> purchase_id,
                             double initial, std::optional<std::string_view> due_date, std::string_view now) {
    return capture_opened_balance(conn, kSupplierDebtRows,
                                  {.commerce_id = commerce_id,
                                   .id = debt_id,
                                   .party_id = supplier_id,
                                   .document_id = purchase_id,
                                   .initial = initial,
                                   .due_date = due_date,
                                   .now = now});
}

Status capture_debt_payment(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                            std::string_view debt_id, double amount, std::string_view mode_label,
                            std::optional<std::string_view> treasury_account_id, std::string_view paid_by,
                            std::optional<std::string_view> ref, std::string_view paid_at) {
    return capture_balance_payment(conn, kSupplierDebtRows,
                                   {.commerce_id = commerce_id,
                                    .balance_id = debt_id,
                                    .id = id,
                                    .amount = amount,
                                    .mode_label = mode_label,
                                    .treasury_account_id = treasury_account_id,
                                    .paid_by = paid_by,
                                    .ref = ref,
                                    .paid_at = paid_at});
}

}  // namespace tarveno::sync

#include "core/sync/capture/supplier.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kSupplierSql =
    "SELECT code, name, phone, email, city, category, status, note, photo_path, updated_at FROM suppliers "
    "WHERE "
    "id=?1 AND commerce_id=?2";
constexpr std::string_view kPurchaseSql =
    "SELECT ref, supplier_id, ordered_by, state, mode_label, amount, paid, remaining, ordered_at, "
    "received_at, "
    "note, treasury_account_id, idempotency_key FROM purchases WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kItemsSql =
    "SELECT id, product_id, product_name, variant, qty, unit_name, unit_cost, line_total FROM purchase_items "
    "WHERE purchase_id=?1";
}  // namespace

Status capture_supplier(db::Connection& conn, std::string_view commerce_id, std::string_view supplier_id,
                        std::string_view operation, std::string_view now) {
    SupplierSnapshot s;
    {
        db::Stmt st = conn.prepare(kSupplierSql);
        TV_TRY_ASSIGN(s, read_supplier_snapshot(st, supplier_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["category"] = json_opt_text(s.category);
    o["city"] = json_opt_text(s.city);
    o["code"] = json_opt_text(s.code);
    o["email"] = json_opt_text(s.email);
    o["id"] = std::string(supplier_id);
    o["name"] = s.name;
    o["note"] = json_opt_text(s.note);
    o["phone"] = json_opt_text(s.phone);
    o["photo_path"] = json_opt_text(s.photo_path);
    o["status"] = s.status;
    o["updated_at"] = s.updated_at;
    return append_payload(conn, commerce_id, "supplier", supplier_id, operation, o, device, now);
}

Status capture_purchase(db::Connection& conn, std::string_view commerce_id, std::string_view purchase_id,
                        std::string_view now) {
    PurchaseSnapshot p;
    {
        db::Stmt st = conn.prepare(kPurchaseSql);
        TV_TRY_ASSIGN(p, read_purchase_snapshot(st, purchase_id, commerce_id));
    }
    nlohmann::json items;
    {
        db::Stmt st = conn.prepare(kItemsSql);
        TV_TRY(bind_text_params(st, {purchase_id}));
        TV_TRY_ASSIGN(items, read_purchase_item_snapshots(st));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = p.amount;
    o["id"] = std::string(purchase_id);
    o["idempotency_key"] = json_opt_text(p.idempotency_key);
    o["items"] = std::move(items);
    o["mode_label"] = json_opt_text(p.mode_label);
    o["note"] = json_opt_text(p.note);
    o["ordered_at"] = p.ordered_at;
    o["ordered_by"] = json_opt_text(p.ordered_by);
    o["paid"] = p.paid;
    o["received_at"] = json_opt_text(p.received_at);
    o["ref"] = p.ref;
    o["remaining"] = p.remaining;
    o["state"] = p.state;
    o["supplier_id"] = p.supplier_id;
    o["treasury_account_id"] = json_opt_text(p.treasury_account_id);
    return append_payload(conn, commerce_id, "purchase", purchase_id, "upsert", o, device, now);
}

Status capture_supplier_debt(db::Connection& conn, std::string_view commerce_id, std::string_view debt_id,
                             std::string_view supplier_id, std::optional<std::string_view> purchase_id,
                             double initial, std::optional<std::string_view> due_date, std::string_view now) {
    return append_balance_record(conn, commerce_id, "supplier_debt", debt_id, "supplier_id", supplier_id,
                                 "purchase_id", purchase_id, initial, "Ouverte", due_date, now);
}

Status capture_debt_payment(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                            std::string_view debt_id, double amount, std::string_view mode_label,
                            std::optional<std::string_view> treasury_account_id, std::string_view paid_by,
                            std::optional<std::string_view> ref, std::string_view paid_at) {
    return append_payment_record(conn, commerce_id, "debt_payment", "debt_id", debt_id, id, amount,
                                 mode_label, treasury_account_id, paid_by, ref, paid_at);
}

}  // namespace tarveno::sync

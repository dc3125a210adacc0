// Appliers of pulled suppliers, purchases, supplier debts and debt payments.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_supplier_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "fournisseur"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "suppliers", id, op.commerce_id, "fournisseur"));
    std::string updated_at = text_or_empty(p, "updated_at");
    auto stored = db::query_text(conn, "SELECT updated_at FROM suppliers WHERE id=?1 AND commerce_id=?2", id,
                                 op.commerce_id);
    auto status = opt_text(p, "status").value_or("Actif");
    if (!stored || !*stored) {
        return db::execute(conn,
                           "INSERT INTO suppliers (id, commerce_id, code, name, phone, email, city, category, status, "
                           "note, photo_path, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
                           "ON CONFLICT(id) DO NOTHING",
                           id, op.commerce_id, opt_text(p, "code"), text_or_empty(p, "name"), opt_text(p, "phone"),
                           opt_text(p, "email"), opt_text(p, "city"), opt_text(p, "category"), status,
                           opt_text(p, "note"), opt_text(p, "photo_path"), updated_at);
    }
    if (!(updated_at > **stored)) return {};
    return db::execute(conn,
                       "UPDATE suppliers SET code=?2, name=?3, phone=?4, email=?5, city=?6, category=?7, status=?8, "
                       "note=?9, photo_path=?10, updated_at=?11 WHERE id=?1 AND commerce_id=?12",
                       id, opt_text(p, "code"), text_or_empty(p, "name"), opt_text(p, "phone"), opt_text(p, "email"),
                       opt_text(p, "city"), opt_text(p, "category"), status, opt_text(p, "note"),
                       opt_text(p, "photo_path"), updated_at, op.commerce_id);
}

// Purchases, supplier debts and their payments pass the coherence checks of
// the partners domain before they are written. Until those checks are part of
// this build, such records are held in the quarantine (never lost) and the
// replay applies them once an applier exists.
Status apply_purchase_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_supplier_debt_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}
Status apply_debt_payment_change(db::Connection&, const PendingOp&) {
    return fail(CoreError::unknown_sync_op());
}

}  // namespace tarveno::sync::apply

// Appliers of pulled deletes and due-date changes.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

Status apply_generic_delete(db::Connection& conn, const PendingOp& op) {
    const std::string& type = op.entity_type;
    const char* table = nullptr;
    if (type == "poste") table = "postes";
    else if (type == "expense") table = "expenses";
    else if (type == "category") table = "categories";
    else if (type == "attachment") table = "attachments";
    else if (type == "treasury_account") table = "treasury_accounts";
    if (type == "client" || type == "product" || type == "supplier") {
        return fail(CoreError::inconsistent_sync_op("suppression physique de " + type + " " + op.entity_id +
                                                    " refusée : ce type se supprime en douceur (aucun chemin de "
                                                    "l'application n'émet cette opération)"));
    }
    if (table == nullptr) return {};
    std::string sql = "DELETE FROM ";
    sql.append(table).append(" WHERE id=?1 AND commerce_id=?2");
    return db::execute(conn, sql, op.entity_id, op.commerce_id);
}

Status apply_due_date(db::Connection& conn, const PendingOp& op, std::string_view table) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "échéance"));
    if (!payload) return {};
    std::string id = row_id(*payload, op);
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET due_date=?2 WHERE id=?1 AND commerce_id=?3");
    return db::execute(conn, sql, id, opt_text(*payload, "due_date"), op.commerce_id);
}

}  // namespace tarveno::sync::apply

// The applier of pulled deletes.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"

namespace tarveno::sync::apply {

Status apply_generic_delete(db::Connection& conn, const PendingOp& op, const nlohmann::json*) {
    const EntityType* type = find_entity_type(op.entity_type);
    // A type unknown here keeps nothing under that id.
    if (type == nullptr) return {};
    switch (type->on_delete) {
        case DeleteRule::Ignored:
        case DeleteRule::OwnApplier:
            return {};
        case DeleteRule::Refused:
            return fail(CoreError::inconsistent_sync_op("suppression physique de " + op.entity_type + " " +
                                                        op.entity_id +
                                                        " refusée : ce type se supprime en douceur (aucun chemin "
                                                        "de l'application n'émet cette opération)"));
        case DeleteRule::DeleteRow:
            break;
    }
    // Remembered, so that a write of the row made before the delete and
    // arriving after it changes nothing. The row goes whichever delete of it
    // is the newest: a delete is final.
    TV_TRY_ASSIGN(const bool newest, claim_newest_write(conn, op.commerce_id, op.entity_type, op.entity_id,
                                                        kDeletedPart, stamp_of(op)));
    (void)newest;
    std::string sql = "DELETE FROM ";
    sql.append(type->delete_table).append(" WHERE id=?1 AND commerce_id=?2");
    return db::execute(conn, sql, op.entity_id, op.commerce_id);
}

}  // namespace tarveno::sync::apply

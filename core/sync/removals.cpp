#include "core/sync/removals.hpp"

namespace tarveno::sync {

Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view membership_id, std::string_view removed_at) {
    return db::execute(
        conn,
        "INSERT INTO removed_memberships (commerce_id, membership_id, removed_at) VALUES (?1,?2,?3) "
        "ON CONFLICT(commerce_id, membership_id) DO NOTHING",
        commerce_id, membership_id, removed_at);
}

Result<bool> membership_was_removed(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view membership_id) {
    TV_TRY_ASSIGN(auto found, db::query_i64(conn,
                                            "SELECT 1 FROM removed_memberships WHERE commerce_id=?1 AND "
                                            "membership_id=?2",
                                            commerce_id, membership_id));
    return found.has_value();
}

Result<std::optional<std::string>> membership_removed_at(db::Connection& conn, std::string_view commerce_id,
                                                         std::string_view membership_id) {
    return db::query_text(
        conn, "SELECT removed_at FROM removed_memberships WHERE commerce_id=?1 AND membership_id=?2",
        commerce_id, membership_id);
}

}  // namespace tarveno::sync

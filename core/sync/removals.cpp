#include "core/sync/removals.hpp"

namespace tarveno::sync {

Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view membership_id, std::string_view removed_at,
                                   std::optional<std::string_view> removed_by) {
    return db::execute(conn,
                       "INSERT INTO removed_memberships (commerce_id, membership_id, removed_at, removed_by) "
                       "VALUES (?1,?2,?3,?4) "
                       "ON CONFLICT(commerce_id, membership_id) DO NOTHING",
                       commerce_id, membership_id, removed_at, removed_by);
}

Result<bool> membership_was_removed(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view membership_id) {
    TV_TRY_ASSIGN(auto found, db::query_i64(conn,
                                            "SELECT 1 FROM removed_memberships WHERE commerce_id=?1 AND "
                                            "membership_id=?2",
                                            commerce_id, membership_id));
    return found.has_value();
}

Result<std::optional<MembershipRemoval>> membership_removal(db::Connection& conn,
                                                            std::string_view commerce_id,
                                                            std::string_view membership_id) {
    db::Stmt st = conn.prepare(
        "SELECT removed_at, removed_by FROM removed_memberships WHERE commerce_id=?1 AND membership_id=?2");
    st.bind_all(commerce_id, membership_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<MembershipRemoval>{};
    return std::optional<MembershipRemoval>(MembershipRemoval{st.text(0), st.opt_text(1)});
}

}  // namespace tarveno::sync

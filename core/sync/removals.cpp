/*
 * Keeps one row per commerce and membership in removed_memberships and reads it back, as a yes or
 * no or with its details. The choice between competing removals is made inside the upsert, so
 * callers need no read before they write.
 */
#include "core/sync/removals.hpp"

namespace tarveno::sync {

Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view membership_id, const Stamp& removed_at,
                                   std::string_view record_id, std::optional<std::string_view> removed_by) {
    // The pair (removed_at, record_id) decides, and the comparison is strict: over a stored (T,
    // "b"), an incoming (T, "a") replaces it, while (T, "c") or a replay of "b" changes nothing. A
    // stored NULL record id counts as '', so at an equal stamp it stays.
    return db::execute(conn,
                       "INSERT INTO removed_memberships (commerce_id, membership_id, removed_at, removed_by, "
                       "record_id) VALUES (?1,?2,?3,?4,?5) "
                       "ON CONFLICT(commerce_id, membership_id) DO UPDATE SET removed_at=excluded.removed_at, "
                       "removed_by=excluded.removed_by, record_id=excluded.record_id "
                       "WHERE (excluded.removed_at, excluded.record_id) < "
                       "(removed_memberships.removed_at, COALESCE(removed_memberships.record_id, ''))",
                       commerce_id, membership_id, removed_at, removed_by, record_id);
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
    // The reads below go by position, so this column order must match them.
    db::Stmt st = conn.prepare(
        "SELECT removed_at, record_id, removed_by FROM removed_memberships WHERE commerce_id=?1 AND "
        "membership_id=?2");
    st.bind_all(commerce_id, membership_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return std::optional<MembershipRemoval>{};
    return std::optional<MembershipRemoval>(MembershipRemoval{Stamp(st.text(0)), st.opt_text(1), st.opt_text(2)});
}

}  // namespace tarveno::sync

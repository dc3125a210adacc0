/*
 * Reads a membership's role, status and overrides into one value that can be compared whole with
 * an earlier reading.
 */
#include "core/auth/session_rights.hpp"

namespace tarveno {

Result<std::optional<MemberRights>> read_member_rights(db::Connection& conn, std::string_view membership_id) {
    MemberRights rights;
    {
        db::Stmt st = conn.prepare("SELECT role, mstatus FROM memberships WHERE id=?1");
        st.bind(1, membership_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return std::optional<MemberRights>{};
        // A NULL role or status reads as an empty text.
        rights.role = st.opt_text(0).value_or("");
        rights.mstatus = st.opt_text(1).value_or("");
    }
    db::Stmt st = conn.prepare(
        "SELECT permission, granted FROM membership_permissions WHERE membership_id=?1 ORDER BY permission");
    st.bind(1, membership_id);
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        // Each row adds one line, such as creer_vente=1; the sorted query makes equal overrides
        // give equal text.
        rights.overrides += st.opt_text(0).value_or("");
        rights.overrides += '=';
        rights.overrides += std::to_string(st.i64(1));
        rights.overrides += '\n';
    }
    return rights;
}

}  // namespace tarveno

/*
 * Counts or picks the 'Actif' memberships of one commerce through their accounts, comparing
 * e-mails with lower() on both sides so that the two queries match the same addresses.
 */
#include "core/auth/member_lookup.hpp"

namespace tarveno {

Result<std::optional<int64_t>> count_active_members_with_email(db::Connection& conn,
                                                               std::string_view commerce_id,
                                                               std::string_view email) {
    return db::query_i64(conn,
                         "SELECT COUNT(*) FROM memberships m JOIN accounts a ON a.id=m.account_id\n"
                         "             WHERE m.commerce_id=?1 AND m.mstatus='Actif' AND "
                         "lower(a.email)=lower(?2)",
                         commerce_id, email);
}

Result<std::optional<ActiveMember>> find_active_member(db::Connection& conn, std::string_view commerce_id,
                                                       const std::optional<std::string>& email) {
    // Without an e-mail, ?2 IS NULL is true and lifts the e-mail filter. Each comparison in ORDER
    // BY yields 1 or 0, so DESC puts the matching role first; which of several equals LIMIT 1
    // keeps is not fixed.
    db::Stmt st = conn.prepare(
        "SELECT m.id, m.account_id, m.role, a.name, COALESCE(c.name,''), COALESCE(m.web_access,0)\n"
        "             FROM memberships m\n"
        "               JOIN accounts a ON a.id = m.account_id\n"
        "               JOIN commerces c ON c.id = m.commerce_id\n"
        "             WHERE m.commerce_id = ?1 AND m.mstatus = 'Actif'\n"
        "               AND (?2 IS NULL OR lower(a.email) = lower(?2))\n"
        "             ORDER BY (m.role = 'Propriétaire') DESC, (m.role = 'Administrateur') DESC\n"
        "             LIMIT 1");
    st.bind(1, commerce_id).bind(2, email);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<ActiveMember>{};
    ActiveMember out;
    // MemberContext is filled by position: the account id is column 1 and the membership id column
    // 0, the reverse of the SELECT order.
    out.member =
        MemberContext{st.text(1), st.text(0), std::string(commerce_id), st.text(2), st.text(3), st.text(4)};
    out.web_access = st.i64(5);
    return out;
}

}  // namespace tarveno

#include "core/partners/advances.hpp"

namespace tarveno {

double sum_customer_advances(db::Connection& conn, std::string_view commerce_id, std::string_view client_id) {
    db::Stmt st =
        conn.prepare("SELECT COALESCE(SUM(amount),0) FROM customer_advances WHERE commerce_id=?1 AND client_id=?2");
    st.bind_all(commerce_id, client_id);
    auto row = st.step();
    if (!row || !*row) return 0.0;
    return st.f64(0);
}

Status insert_customer_advance(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                               std::string_view client_id, double amount, std::string_view kind,
                               std::optional<std::string_view> ref_id, std::string_view now) {
    return db::execute(conn,
                       "INSERT OR IGNORE INTO customer_advances\n"
                       " (id, commerce_id, client_id, amount, kind, ref_id, created_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       id, commerce_id, client_id, amount, kind, ref_id, now);
}

}  // namespace tarveno

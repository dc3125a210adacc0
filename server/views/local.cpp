/*
 * Builds two JSON arrays from the local database: the active accounts of one commerce, and the
 * commerces held here. Both functions step one prepared SELECT until it reports no more rows and
 * append one object per row. A failed step returns its error, and the rows gathered so far are
 * dropped.
 */
#include "server/views/local.hpp"

#include <nlohmann/json.hpp>

namespace tarveno::read {

// The SQL reduces the PIN and password hashes to 1 or 0, so the hashes themselves never reach the
// JSON. A NULL hash and an empty one both give 0.
Result<nlohmann::json> read_local_account_rows(db::Connection& conn, std::string_view commerce_id) {
    nlohmann::json rows = nlohmann::json::array();
    db::Stmt st = conn.prepare(
        "SELECT a.id, a.name,\n"
        "  CASE WHEN COALESCE(a.pin_hash,'') <> '' THEN 1 ELSE 0 END,\n"
        "  CASE WHEN COALESCE(a.password_hash,'') <> '' THEN 1 ELSE 0 END,\n"
        "  COALESCE(a.photo_path,'')\n"
        "FROM accounts a JOIN memberships m ON m.account_id = a.id\n"
        "WHERE m.commerce_id = ?1 AND m.mstatus = 'Actif'\n"
        "ORDER BY a.name");
    st.bind(1, commerce_id);
    while (true) {
        TV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        std::string photo = st.text(4);
        rows.push_back({{"a_password", st.i64(3) != 0},
                        {"a_pin", st.i64(2) != 0},
                        {"id", st.text(0)},
                        {"nom", st.text(1)},
                        {"photo", photo.empty() ? nlohmann::json(nullptr) : nlohmann::json(photo)}});
    }
    return rows;
}

// The token is tested inside the SQL and leaves it only as a flag. A NULL in the deleted column
// counts as not deleted.
Result<nlohmann::json> read_local_commerce_rows(db::Connection& conn) {
    nlohmann::json rows = nlohmann::json::array();
    db::Stmt st = conn.prepare(
        "SELECT c.id, c.name,\n"
        "  CASE WHEN EXISTS(SELECT 1 FROM settings s WHERE s.commerce_id = c.id\n"
        "    AND s.key = '_cloud_refresh_token' AND COALESCE(s.value,'') <> '') THEN 1 ELSE 0 END,\n"
        "  (SELECT s.value FROM settings s WHERE s.commerce_id = c.id AND s.key = '_cloud_last_sync'),\n"
        "  c.photo_path\n"
        "FROM commerces c WHERE COALESCE(c.deleted,0) = 0 ORDER BY c.created_at");
    while (true) {
        TV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        auto sync = st.opt_text(3);
        // A NULL path gives null, but an empty path stays an empty string, unlike the account
        // photo above.
        auto logo = st.opt_text(4);
        rows.push_back({{"cloud", st.i64(2) != 0},
                        {"derniere_synchro", sync ? nlohmann::json(*sync) : nlohmann::json(nullptr)},
                        {"id", st.text(0)},
                        {"logo", logo ? nlohmann::json(*logo) : nlohmann::json(nullptr)},
                        {"nom", st.text(1)}});
    }
    return rows;
}

}  // namespace tarveno::read

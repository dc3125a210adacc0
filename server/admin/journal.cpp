/*
 * Appends administrators' actions to the admin_audit table, reads them back for display and hands
 * out those the cloud has not yet received. Inserts leave cloud_at unset, and a null there is what
 * makes a row pending; the caller later passes the same rows to mark_admin_audit_delivered, which
 * fills the column. Appends return nothing, so callers carry on whether or not the row was stored.
 * No state lives outside the table.
 */
#include "server/admin/journal.hpp"

#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/commerce/audit.hpp"

namespace tarveno::admin {

namespace {

constexpr int64_t kConnexionSpacingSecs = 1800;

}  // namespace

std::string new_admin_audit_id() {
    return "AAU-" + new_uuid_hex();
}

void insert_admin_audit(db::Connection& conn, std::string_view admin_email, std::string_view commerce_id,
                        std::string_view action, std::string_view detail) {
    auto st = db::execute(conn,
                          "INSERT INTO admin_audit (id, at, admin_email, commerce_id, action, detail) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          new_admin_audit_id(), now_utc_z(), admin_email, commerce_id, action, detail);
    if (!st) record_audit_failure(conn, commerce_id, action, detail, fmt_core_error(st.error()));
}

void insert_unverified_2fa_row(db::Connection& conn, std::string_view admin_email, std::string_view detail) {
    (void)db::execute(conn,
                      "INSERT INTO admin_audit (id, at, admin_email, commerce_id, action, detail) "
                      "VALUES (?1, ?2, ?3, '-', '2fa_non_verifiee', ?4)",
                      new_admin_audit_id(), now_rfc3339(), admin_email, detail);
}

void last_admin_connexion(db::Connection& conn, std::string_view email, std::string_view ip,
                          std::string_view browser) {
    // Other actions, the unverified-2FA row included, do not count towards the spacing. MAX
    // compares text, which follows time order because these rows share one fixed-width UTC format.
    auto latest = db::query_text(
        conn, "SELECT MAX(at) FROM admin_audit WHERE admin_email=?1 AND action='connexion'", email);
    // A failed query, no earlier row or an unreadable time falls through to the insert, so doubt
    // gives an extra row, not a missing one.
    if (latest && *latest) {
        if (auto at = parse_time(**latest)) {
            // An age of 1799 seconds skips the row and 1800 writes it; a newest row dated in the
            // future gives a negative age and skips too.
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - *at).count();
            if (age < kConnexionSpacingSecs) return;
        }
    }
    std::string detail = "IP " + std::string(ip.empty() ? "inconnue" : ip) + " · " +
                         std::string(browser.empty() ? "navigateur inconnu" : browser);
    insert_admin_audit(conn, email, "-", "connexion", detail);
}

Result<std::vector<AdminAuditView>> read_local_admin_audit(db::Connection& conn) {
    // The commerce name falls back to the id, so a "-" row without a matching commerce shows "-".
    db::Stmt st = conn.prepare(
        "SELECT aa.at, COALESCE(aa.admin_email,''), aa.commerce_id,\n"
        "COALESCE((SELECT name FROM commerces c WHERE c.id=aa.commerce_id), aa.commerce_id),\n"
        "COALESCE(aa.action,''), COALESCE(aa.detail,'')\n"
        "FROM admin_audit aa ORDER BY aa.at DESC LIMIT 100");
    std::vector<AdminAuditView> rows;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // One non-text column fails the whole read; a null at or commerce_id ends here, having no
        // empty-text fallback in the query.
        for (int col = 0; col < 6; ++col) {
            if (st.type(col) != db::ColType::Text)
                return std::unexpected(CoreError::internal("admin_audit : colonne " + std::to_string(col) +
                                                           " n'est pas du texte"));
        }
        rows.push_back(AdminAuditView{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
    }
    return rows;
}

std::vector<AdminAuditEntry> pending_admin_audit_rows(db::Connection& conn, int64_t limit) {
    std::vector<AdminAuditEntry> rows;
    db::Stmt st = conn.prepare(
        "SELECT id, at, admin_email, commerce_id, action, detail FROM admin_audit WHERE cloud_at IS NULL "
        "ORDER BY at LIMIT ?1");
    st.bind(1, limit);
    auto is_text_or_null = [&](int col) {
        auto t = st.type(col);
        return t == db::ColType::Text || t == db::ColType::Null;
    };
    while (true) {
        // A step error ends the batch as the last row does, keeping the rows already gathered.
        auto row = st.step();
        if (!row || !*row) break;
        // Skipped rows still count towards the limit, so a batch can be shorter than it.
        if (st.type(0) != db::ColType::Text || st.type(1) != db::ColType::Text) continue;
        if (!is_text_or_null(2) || !is_text_or_null(3) || !is_text_or_null(4) || !is_text_or_null(5)) continue;
        rows.push_back(AdminAuditEntry{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4),
                                       st.opt_text(5), std::nullopt});
    }
    return rows;
}

void mark_admin_audit_delivered(db::Connection& conn, const std::vector<AdminAuditEntry>& rows,
                                std::string_view mark) {
    for (const auto& row : rows)
        (void)db::execute(conn, "UPDATE admin_audit SET cloud_at=?2 WHERE id=?1", row.id, mark);
}

}  // namespace tarveno::admin

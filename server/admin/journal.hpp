// server/admin/journal.hpp
// The platform administrators' journal (table admin_audit): appends, the connexion spacing, the local read and the push batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::admin {

// One row of the journal.
struct AdminAuditEntry {
    std::string id;
    std::string at;
    std::optional<std::string> admin_email;
    std::optional<std::string> commerce_id;
    std::optional<std::string> action;
    std::optional<std::string> detail;
    std::optional<std::string> cloud_at;
};

// "AAU-" and 32 lower-case hexadecimal digits.
std::string new_admin_audit_id();

// Appends one row stamped with the current time ("%Y-%m-%dT%H:%M:%SZ"). A
// failed insert goes to the audit failure record; the caller never sees it.
void insert_admin_audit(db::Connection& conn, std::string_view admin_email, std::string_view commerce_id,
                        std::string_view action, std::string_view detail);
// The guard's row of an access granted without an enrolment check, stamped in
// RFC 3339; its failure is dropped silently.
void insert_unverified_2fa_row(db::Connection& conn, std::string_view admin_email, std::string_view detail);
// Writes the "connexion" row unless the e-mail's newest one is less than 1800
// seconds old.
void last_admin_connexion(db::Connection& conn, std::string_view email, std::string_view ip,
                          std::string_view browser);

// One entry of the journal route.
struct AdminAuditView {
    std::optional<std::string> at;  // null only for a cloud row without "at"
    std::string admin;
    std::string commerce_id;
    std::string commerce;
    std::string action;
    std::string detail;
};
// The newest 100 local rows with the commerce's local name.
[[nodiscard]] Result<std::vector<AdminAuditView>> read_local_admin_audit(db::Connection& conn);

// Rows not yet delivered to the cloud, oldest first (at most `limit`); rows
// that cannot be read are left out, a failed statement gives none.
std::vector<AdminAuditEntry> pending_admin_audit_rows(db::Connection& conn, int64_t limit);
// Marks the rows delivered; a failed mark is dropped (the row is sent again).
void mark_admin_audit_delivered(db::Connection& conn, const std::vector<AdminAuditEntry>& rows,
                                std::string_view mark);

}  // namespace tarveno::admin

// server/views/audit.hpp
// The audit journal view and the single-value reads: a member's e-mail, the
// stored photo of a record, the number of open synchronisation conflicts and
// the identity of the caller's commerce.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// Filters of the audit journal (GET /api/audit).
struct AuditFilter {
    std::optional<std::string> action;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<int64_t> limit;   // 100 when absent, clamped to 1..1000
    std::optional<int64_t> offset;  // 0 when absent or below 1
};

// The journal lines of the commerce, newest first: "lignes", written into `w`.
[[nodiscard]] Status write_audit_rows(db::Connection& conn, std::string_view commerce_id,
                                      const AuditFilter& filter, JsonWriter& w);

// The e-mail of the account of one member of the commerce (NULL gives none);
// any error, no row included, is returned unchanged.
[[nodiscard]] Result<std::optional<std::string>> read_member_email(db::Connection& conn,
                                                                   std::string_view membership_id,
                                                                   std::string_view commerce_id);

// Whether `kind` names a record that has a photo ("account", "commerce",
// "product", "client", "supplier", "treasury"; compared byte for byte).
bool is_photo_kind(std::string_view kind);

// The stored photo of one record of the caller's commerce; an unknown kind or
// no row gives none, a failed read its error.
[[nodiscard]] Result<std::optional<std::string>> read_photo_path(db::Connection& conn, std::string_view kind,
                                                                 std::string_view id,
                                                                 std::string_view commerce_id);

// The number of open synchronisation conflicts of the commerce.
[[nodiscard]] Result<int64_t> count_open_conflicts(db::Connection& conn, std::string_view commerce_id);

// The identity object of a commerce, without "code_commerce"; any failure is
// returned as the database error.
[[nodiscard]] Result<nlohmann::json> read_commerce_profile(db::Connection& conn,
                                                           std::string_view commerce_id);

// The join code of a commerce ("" when NULL).
[[nodiscard]] Result<std::string> read_commerce_join_code(db::Connection& conn, std::string_view commerce_id);

// The answer of GET /api/commerce: the profile (or the default object when
// it cannot be read) with "code_commerce", the join code when
// `may_see_join_code` and it can be read, else "". Never fails.
nlohmann::json commerce_identity(db::Connection& conn, std::string_view commerce_id, bool may_see_join_code);

// The number of unknown change records kept from the cloud, all commerces.
[[nodiscard]] Result<std::optional<int64_t>> count_all_unknown_sync_ops(db::Connection& conn);
// The number of open synchronisation conflicts, all commerces.
[[nodiscard]] Result<std::optional<int64_t>> count_all_open_conflicts(db::Connection& conn);

}  // namespace tarveno::read

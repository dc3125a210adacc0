// core/commerce/audit.hpp
// The commerce's audit journal: one line per write. A business write writes
// its line inside its own transaction, so the write and its line commit
// together or not at all; the other routes append theirs after their work,
// where a failed line never fails the request but leaves a console line and
// a row in audit_failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/hooks.hpp"
#include "core/base/db.hpp"

namespace tarveno {

// Writes one journal line for the caller and its change record inside the
// caller's open write transaction. The amount is put on the money grid
// (three decimals); a non-finite amount is stored as NULL. A failure is
// returned, so that the write it describes is rolled back with it.
[[nodiscard]] Status write_audit_line(db::Connection& conn, const MemberContext& caller, std::string_view action,
                                      std::string_view detail, std::optional<std::string_view> entity_ref,
                                      std::optional<double> amount);

// Appends one journal line for the caller and captures it, both in one
// savepoint (or transaction). The amount is put on the money grid (three
// decimals); a non-finite amount is stored as NULL. Any failure is recorded
// with record_audit_failure and never reported.
void append_audit_log(db::Connection& conn, const MemberContext& caller, std::string_view action,
                      std::string_view detail, std::optional<std::string_view> entity_ref,
                      std::optional<double> amount);

// Logs "[audit] ÉCHEC d'écriture d'audit …" and keeps a row in
// audit_failures. Its own failures are dropped.
void record_audit_failure(db::Connection& conn, std::string_view commerce_id, std::string_view action,
                          std::string_view detail, std::string_view error);

// Writes the journal line of a device attached to the commerce by its join
// code, before any member signs in on it: no account id, the cloud e-mail as
// account name, action "cloud_attach", the commerce as entity. The change
// record is the caller's to append.
[[nodiscard]] Status insert_device_attach_audit(db::Connection& conn, std::string_view id,
                                                std::string_view commerce_id, std::string_view email,
                                                std::string_view detail, std::string_view created_at);

}  // namespace tarveno

// core/sync/capture/commerce.hpp
// Change records of commerce-wide rows: the commerce itself, settings, alert
// rules and audit journal lines.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Writes `now` into the commerce's updated_at, then appends "commerce" /
// "upsert" with the row (read by its id) and that updated_at. The updated_at
// write and the record are kept or dropped together.
[[nodiscard]] Status capture_commerce(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view now);

// "setting" / "upsert" keyed by the setting's key; the payload has no "id".
[[nodiscard]] Status capture_setting(db::Connection& conn, std::string_view commerce_id, std::string_view key,
                                     std::string_view now);

// "alert_rule" / "upsert"; trigger_config and channels travel as strings.
[[nodiscard]] Status capture_alert_rule(db::Connection& conn, std::string_view commerce_id,
                                        std::string_view rule_id, std::string_view now);

// "audit" / "insert", stamped with the audit line's own `created_at`
// ("%Y-%m-%dT%H:%M:%SZ").
[[nodiscard]] Status capture_audit_entry(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view audit_id, std::string_view created_at);

// capture_audit_entry for a journal line just written by any writer (the audit
// append, the cloud attachment). The journal never fails its request: when the
// capture fails, the failure is logged and kept in audit_failures with the
// error "capture_audit: " and the error's display text, exactly as a failed
// audit write is, and the line stays in place without a change record.
void capture_audit_entry_or_record_failure(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view audit_id, std::string_view created_at,
                                           std::string_view action, std::string_view detail);

}  // namespace tarveno::sync

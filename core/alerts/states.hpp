// core/alerts/states.hpp
// The statuses that members give to alerts ("hidden", "resolved",
// "watching"; "open" is the absence of a row), stored against the alert's key
// and never synchronised, and the list of the evaluated alerts with them.
#pragma once

#include <string>
#include <vector>

#include "core/alerts/evaluate.hpp"
#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"

namespace tarveno::alerts {

struct AlertWithStatus {
    Alert alert;
    std::string status;  // "open" when no status is stored
};

// Evaluates the commerce's alerts and attaches to each its stored status, in
// the order of the evaluation.
[[nodiscard]] Result<std::vector<AlertWithStatus>> list_alerts(db::Connection& conn,
                                                               const std::string& commerce_id);

// Records a status for an alert key of the caller's commerce: "open" deletes
// the row, the three other words upsert it. The key is stored as received
// (only a blank key is refused) and need not match a current alert.
[[nodiscard]] Status set_alert_state(db::Connection& conn, const MemberContext& member,
                                     const std::string& key, const std::string& status);

}  // namespace tarveno::alerts

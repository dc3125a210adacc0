// core/alerts/evaluate.hpp
// The evaluation of a commerce's active alert rules over its business data:
// each of the fourteen rule types, in a fixed order, turns the rows that match
// its condition into alerts. Alerts are computed on every call, never stored.
#pragma once

#include <string>
#include <vector>

#include "core/base/db.hpp"

namespace tarveno::alerts {

struct Alert {
    std::string key;  // a prefix per type and the id of the row concerned
    std::string title;
    std::string detail;
    std::string recommendation;
    std::string severity;
    std::string category;
};

// The alerts of the commerce, the types in the order of the default rules,
// each type's alerts in the order of its rows. Only reads. A block statement
// that cannot be prepared fails the whole evaluation (no partial list).
[[nodiscard]] Result<std::vector<Alert>> evaluate_alerts(db::Connection& conn,
                                                         const std::string& commerce_id);

// An alert text's number: truncated toward zero, 0 for NaN, held within the
// 64-bit integer range.
std::string whole_number(double value);

}  // namespace tarveno::alerts

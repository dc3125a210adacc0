/*
 * Joins freshly evaluated alerts with the statuses stored in alert_states, and writes those
 * statuses. The two sides meet only through the alert key: a stored row whose alert no longer
 * comes up is ignored by the list, and applies again if the same key returns.
 */
#include "core/alerts/states.hpp"

#include <unordered_map>

#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/reports/rows.hpp"

namespace tarveno::alerts {

Result<std::vector<AlertWithStatus>> list_alerts(db::Connection& conn, const std::string& commerce_id) {
    std::unordered_map<std::string, std::string> states;
    TV_TRY(reports::each_row(
        conn, "SELECT alert_key, status FROM alert_states WHERE commerce_id=?1",
        [&](const db::Stmt& st) {
            auto key = reports::text_col(st, 0);
            auto status = reports::text_col(st, 1);
            // A row without a readable key or status is skipped, which leaves its alert "open".
            if (key && status) states[*key] = *status;
        },
        commerce_id));
    TV_TRY_ASSIGN(std::vector<Alert> alerts, evaluate_alerts(conn, commerce_id));
    std::vector<AlertWithStatus> list;
    list.reserve(alerts.size());
    for (Alert& a : alerts) {
        auto it = states.find(a.key);
        // Looked up before the alert is moved into the list, since the search needs its key.
        std::string status = it == states.end() ? "open" : it->second;
        list.push_back({std::move(a), std::move(status)});
    }
    return list;
}

Status set_alert_state(db::Connection& conn, const MemberContext& member, const std::string& key,
                       const std::string& status) {
    if (status != "open" && status != "hidden" && status != "resolved" && status != "watching") {
        return fail(CoreError::validation("Statut d'alerte inconnu."));
    }
    if (trim_unicode(key).empty()) return fail(CoreError::validation("Alerte invalide."));
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    if (status == "open") {
        TV_TRY(db::execute(conn, "DELETE FROM alert_states WHERE commerce_id=?1 AND alert_key=?2",
                           member.commerce_id, key));
    } else {
        // Commerce and key together identify a row, so a second status for the same alert replaces
        // the first and its time instead of adding a row.
        TV_TRY(db::execute(
            conn,
            "INSERT INTO alert_states (commerce_id, alert_key, status, updated_at) VALUES "
            "(?1,?2,?3,?4) ON CONFLICT(commerce_id, alert_key) DO UPDATE SET status=?3, updated_at=?4",
            member.commerce_id, key, status, now));
    }
    return txn.commit();
}

}  // namespace tarveno::alerts

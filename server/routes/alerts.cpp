/*
 * Answers the HTTP requests that list a commerce's alerts and alert rules, change a rule, and set
 * the status of an alert. Each handler first resolves its caller, then borrows a pooled connection
 * and leaves the data work to the alerts functions of the core. What remains here is the JSON
 * shape of the answers and the choice of which alerts a member may see, driven by a fixed table of
 * categories. A failed step ends the request at once with its error.
 */
#include "server/routes/alerts.hpp"

#include <nlohmann/json.hpp>

#include "core/alerts/rules.hpp"
#include "core/alerts/states.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/json.hpp"
#include "records/partners.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

ApiResult<Response> list_rules_route(AppState& state, const Request& req);
ApiResult<Response> update_rule_route(AppState& state, const Request& req);
ApiResult<Response> list_alerts_route(AppState& state, const Request& req);
ApiResult<Response> set_alert_status_route(AppState& state, const Request& req);

}  // namespace

// The names after the colons must stay equal to those the handlers pass to req.param: "id" for a
// rule, "cle" for an alert. A POST to /api/alertes/regles/statut fits both POST patterns, so take
// care when adding or reordering paths.
std::vector<Route> alerts_routes() {
    return {
        {.method = "GET", .path = "/api/alertes", .handler = &list_alerts_route},
        {.method = "GET", .path = "/api/alertes/regles", .handler = &list_rules_route},
        {.method = "POST", .path = "/api/alertes/regles/:id", .handler = &update_rule_route},
        {.method = "POST", .path = "/api/alertes/:cle/statut", .handler = &set_alert_status_route},
    };
}

namespace {

Response ok_answer() {
    return Response::json(200, R"({"ok":true})");
}

// The caller needs EditSettings even to read the rules, and the guard also yields the commerce
// whose rules are listed.
ApiResult<Response> list_rules_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, {PermissionKey::EditSettings}));
    json rules = json::array();
    {
        auto lease = state.pool->acquire_connection();
        auto list = alerts::list_alert_rules(*lease, commerce);
        if (!list) return std::unexpected(internal_error(list.error()));
        for (const auto& r : *list) {
            json o = json::object();
            o["active"] = r.active;
            o["id"] = r.id;
            o["label"] = r.label;
            o["severite"] = r.severity;
            // A rule without a configuration still carries the key, with null as its value.
            o["trigger_config"] = r.trigger_config ? json(*r.trigger_config) : json(nullptr);
            o["type"] = r.type;
            rules.push_back(std::move(o));
        }
    }
    json answer = json::object();
    answer["regles"] = std::move(rules);
    return Response::json(200, dump_json(answer));
}

// The body is decoded before the member is resolved, so a malformed one is refused first.
ApiResult<Response> update_rule_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::UpdateAlertRuleInput body, decode_body<records::UpdateAlertRuleInput>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    // The rule is the one of the path, whatever the body says.
    alerts::UpdateAlertRule input{std::string(req.param("id")), body.severity, body.active,
                                  body.trigger_config};
    auto lease = state.pool->acquire_connection();
    TV_TRY(alerts::update_alert_rule(*lease, member, input));
    return ok_answer();
}

// The keys are alternatives: holding one of them is enough. The views own no text, so entries must
// point to strings that outlive the table, as the literals below do.
struct CategoryRule {
    std::string_view category;
    std::string_view icon;
    std::vector<PermissionKey> keys;
};

// Icon and visibility of each category; any other category takes the last.
const std::vector<CategoryRule>& category_rules() {
    static const std::vector<CategoryRule> rules = {
        {"Stock", "stock", {PermissionKey::ViewStock}},
        {"Marge", "reports", {PermissionKey::ViewReports}},
        {"Caisse", "cash", {PermissionKey::OpenCloseCash, PermissionKey::ViewReports}},
        {"Ventes", "sales", {PermissionKey::ViewSales, PermissionKey::ViewReports}},
        {"Inventaire", "inventory", {PermissionKey::ManageInventory, PermissionKey::ViewStock}},
        {"Trésorerie", "treasury", {PermissionKey::ViewTreasury, PermissionKey::TreasuryTransfers}},
        {"Crédit client", "credits", {PermissionKey::ViewSales}},
        {"Dette fournisseur",
         "debts",
         {PermissionKey::PaySuppliers, PermissionKey::ViewTreasury, PermissionKey::ViewReports}},
        {"", "alerts", {PermissionKey::ViewReports}},
    };
    return rules;
}

// Compares the category exactly, accents and case included: "stock" does not match "Stock" and
// falls to the last entry. That entry must therefore stay last in the table, which must never be
// empty. The reference stays valid because the table is static.
const CategoryRule& rule_of(std::string_view category) {
    const auto& rules = category_rules();
    for (const auto& r : rules)
        if (r.category == category) return r;
    return rules.back();
}

ApiResult<Response> list_alerts_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    json list = json::array();
    {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        TV_TRY_ASSIGN(auto alerts, alerts::list_alerts(conn, member.commerce_id));
        for (const auto& a : alerts) {
            const CategoryRule& rule = rule_of(a.alert.category);
            bool visible = false;
            // Stops at the first key granted. For "Caisse", a member without OpenCloseCash but
            // with ViewReports still sees the alert.
            for (PermissionKey key : rule.keys) {
                if (has_permission(conn, member.membership_id, member.role, key)) {
                    visible = true;
                    break;
                }
            }
            // A hidden alert is dropped without a trace in the answer; if none is visible, the
            // client gets an empty array.
            if (!visible) continue;
            json o = json::object();
            o["categorie"] = a.alert.category;
            o["cle"] = a.alert.key;
            o["detail"] = a.alert.detail;
            o["icone"] = rule.icon;
            o["montant"] = nullptr;
            o["recommandation"] = a.alert.recommendation;
            o["severite"] = a.alert.severity;
            o["statut"] = a.status;
            o["titre"] = a.alert.title;
            list.push_back(std::move(o));
        }
    }
    json answer = json::object();
    answer["alertes"] = std::move(list);
    return Response::json(200, dump_json(answer));
}

// The alert is named by the key in the path, the same value the list gives as "cle"; the body
// brings only the new status.
ApiResult<Response> set_alert_status_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::AlerteStatutBody body, decode_body<records::AlerteStatutBody>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY(alerts::set_alert_state(*lease, member, std::string(req.param("cle")), body.statut));
    return ok_answer();
}

}  // namespace

}  // namespace tarveno

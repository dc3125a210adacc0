// core/alerts/rules.hpp
// Alert rules: one rule per alert type and commerce, saying whether the type
// is evaluated, with which severity and (for the stock type) which stock
// threshold. The fourteen default rules, their once-per-commerce seeding,
// the list and the edit of a rule.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"

namespace tarveno::alerts {

struct DefaultRule {
    std::string_view type;
    std::string_view label;
    std::string_view severity;
};

// The default rules, in seeding order (which is also the evaluation order).
extern const std::array<DefaultRule, 14> kDefaultRules;

// The settings key whose presence says that a commerce got its default rules.
inline constexpr std::string_view kSeededFlagKey = "_alert_rules_seeded";

struct AlertRule {
    std::string id;
    std::string label;
    std::string type;
    std::string severity;
    bool active = false;
    std::optional<std::string> trigger_config;
};

struct UpdateAlertRule {
    std::string id;
    std::string severity;
    bool active = false;
    std::optional<std::string> trigger_config;  // none: the stored value stays
};

// Inserts the default rules of the types that the commerce has no rule of,
// all in one transaction (a savepoint inside the caller's transaction).
[[nodiscard]] Status seed_default_alert_rules(db::Connection& conn, const std::string& commerce_id);

// Seeds the default rules once per commerce: the flag check, the seeding and
// the flag are one IMMEDIATE transaction, so two callers never seed twice.
// Once the flag exists nothing is inserted again.
[[nodiscard]] Status ensure_default_alert_rules(db::Connection& conn, const std::string& commerce_id);

// The commerce's rules in creation order.
[[nodiscard]] Result<std::vector<AlertRule>> list_alert_rules(db::Connection& conn,
                                                              const std::string& commerce_id);

// Changes a rule's severity, active flag and (when given) trigger
// configuration, with its change record, in one transaction. Every check
// (severity, permission "modifier_parametres", deleted commerce, the rule's
// existence, the configuration) runs before anything is written: a refused
// edit writes nothing.
[[nodiscard]] Status update_alert_rule(db::Connection& conn, const MemberContext& member,
                                       const UpdateAlertRule& input);

// The stock threshold of a trigger configuration: the number under
// "threshold" of a JSON object; none in every other case.
std::optional<double> stock_threshold(const std::optional<std::string>& trigger_config);

}  // namespace tarveno::alerts

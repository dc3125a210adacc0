/*
 * Seeds, lists and edits the alert rules that a commerce stores in alert_rules, and reads the
 * stock threshold out of a rule's JSON configuration. Seeding walks a constant table and skips the
 * types already present; a settings row, written in the same transaction, stops later calls from
 * seeding again. An edit goes through checked_config, which decides what text may be stored, while
 * stock_threshold reads stored text back and answers none for what it cannot use. Both parse
 * through the same strict reader, so they agree on what counts as JSON.
 */
#include "core/alerts/rules.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json_read.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/commerce.hpp"

namespace tarveno::alerts {

// The type is what seeding matches against existing rows, so a renamed type counts as missing at
// the next seeding. Label and severity are copied into the row at insertion: a change here does
// not reach rows already stored.
const std::array<DefaultRule, 14> kDefaultRules = {{
    {"stock", "Stock faible / rupture", "Attention"},
    {"customer_credit", "Crédit client en retard", "Critique"},
    {"credit_due_soon", "Crédit client à échéance proche", "Attention"},
    {"credit_limit", "Plafond de crédit client", "Attention"},
    {"supplier_debt", "Dette fournisseur en retard", "Critique"},
    {"debt_due_soon", "Dette fournisseur à échéance proche", "Attention"},
    {"cash_session", "Caisse ouverte trop longtemps", "Attention"},
    {"cash_closed", "Aucune caisse ouverte", "Info"},
    {"cash_gap", "Écart de caisse à la clôture", "Attention"},
    {"loss_sale", "Produit vendu à perte", "Attention"},
    {"dormant_stock", "Stock dormant", "Attention"},
    {"low_balance", "Compte de paiement à sec", "Attention"},
    {"inventory_variance", "Écarts d'inventaire", "Attention"},
    {"month_goal", "Objectif mensuel en retard", "Attention"},
}};

namespace {

constexpr std::string_view kUnknownSeverity = "Sévérité inconnue.";
constexpr std::string_view kBadConfig = "Configuration d'alerte invalide.";
constexpr std::string_view kStockThresholdRequired = "Le seuil de stock (threshold) est requis et numérique.";
constexpr std::string_view kBadThreshold = "Seuil d'alerte invalide.";
constexpr std::string_view kThresholdNotPositive = "Le seuil doit être supérieur à 0.";

// The match is exact, accents and case included: "critique" is refused.
bool is_severity(std::string_view s) {
    return s == "Critique" || s == "Attention" || s == "Info";
}

// Parses JSON text strictly (core/base/json_read); none when it is not JSON.
std::optional<nlohmann::json> parse_limited(std::string_view text) {
    auto parsed = read_json_value(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The checked configuration to store (NULL for a blank text), or the
// validation refusal.
Result<std::optional<std::string>> checked_config(const std::string& raw, std::string_view rule_type) {
    std::string trimmed = trim_unicode(raw);
    // A blank text gives an empty inner optional, which is stored as NULL. That differs from an
    // edit without any configuration, which never gets here and leaves the column as it is.
    if (trimmed.empty()) return std::optional<std::string>{};
    auto parsed = parse_limited(trimmed);
    if (!parsed) return fail(CoreError::validation(std::string(kBadConfig)));
    // Points into parsed, so it must not outlive it. JSON that is not an object, such as 5, leaves
    // it null: the stock type then refuses the text as lacking its threshold, the other types
    // accept it.
    const nlohmann::json* threshold = nullptr;
    if (parsed->is_object()) {
        auto it = parsed->find("threshold");
        if (it != parsed->end()) threshold = &*it;
    }
    if (rule_type == "stock") {
        if (!threshold || !threshold->is_number()) {
            return fail(CoreError::validation(std::string(kStockThresholdRequired)));
        }
    } else if (threshold && !threshold->is_number()) {
        return fail(CoreError::validation(std::string(kBadThreshold)));
    }
    // Reached only with a numeric threshold or none, so the conversion cannot throw. 0 and -2 are
    // refused, 0.5 passes.
    if (threshold && !(threshold->get<double>() > 0)) {
        return fail(CoreError::validation(std::string(kThresholdNotPositive)));
    }
    // The trimmed text itself is stored, not a re-serialised form, so key order and number
    // spelling stay as received.
    return std::optional<std::string>(std::move(trimmed));
}

}  // namespace

// Does not test the sign: the check for a value above 0 belongs to checked_config, at the time of
// writing.
std::optional<double> stock_threshold(const std::optional<std::string>& trigger_config) {
    if (!trigger_config) return std::nullopt;
    auto parsed = parse_limited(*trigger_config);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("threshold");
    if (it == parsed->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

Status seed_default_alert_rules(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    for (const DefaultRule& rule : kDefaultRules) {
        TV_TRY_ASSIGN(
            auto exists,
            db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM alert_rules WHERE commerce_id=?1 AND type=?2)",
                          commerce_id, rule.type));
        // A type that already has a rule is left alone, so its severity, active flag and
        // configuration survive another seeding.
        if (exists.value_or(0) != 0) continue;
        TV_TRY(db::execute(conn,
                           "INSERT INTO alert_rules (id, commerce_id, label, type, severity, active) VALUES "
                           "(?1,?2,?3,?4,?5,1)",
                           new_prefixed_id("ARL-"), commerce_id, rule.label, rule.type, rule.severity));
    }
    return txn.commit();
}

Status ensure_default_alert_rules(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(auto flagged,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?2 AND commerce_id=?1)",
                                commerce_id, kSeededFlagKey));
    // Nothing was written on this path; the commit just ends the transaction.
    if (flagged.value_or(0) != 0) return txn.commit();
    TV_TRY(seed_default_alert_rules(conn, commerce_id));
    // Comes after the seeding and in its transaction: when an insertion fails, no flag is recorded
    // and the next call tries again.
    TV_TRY(db::execute(conn,
                       "INSERT OR IGNORE INTO settings (key, commerce_id, value, updated_at) VALUES (?2, ?1, "
                       "'true', ?3)",
                       commerce_id, kSeededFlagKey, now_utc_z()));
    return txn.commit();
}

Result<std::vector<AlertRule>> list_alert_rules(db::Connection& conn, const std::string& commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT id, label, type, severity, active, trigger_config FROM alert_rules WHERE commerce_id=?1 "
        "ORDER BY created_at");
    st.bind(1, commerce_id);
    std::vector<AlertRule> list;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // The column types are checked before any value is read, in the order of the SELECT. One
        // row of another shape fails the whole list instead of being dropped from it.
        bool readable = st.type(0) == db::ColType::Text && st.type(1) == db::ColType::Text &&
                        st.type(2) == db::ColType::Text && st.type(3) == db::ColType::Text &&
                        st.type(4) == db::ColType::Integer &&
                        (st.type(5) == db::ColType::Text || st.type(5) == db::ColType::Null);
        if (!readable) {
            return fail(CoreError::database(20 /* SQLITE_MISMATCH */, "règle d'alerte illisible"));
        }
        list.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.i64(4) != 0, st.opt_text(5)});
    }
    return list;
}

Status update_alert_rule(db::Connection& conn, const MemberContext& member, const UpdateAlertRule& input) {
    if (!is_severity(input.severity)) return fail(CoreError::validation(std::string(kUnknownSeverity)));
    TV_TRY(require_permission(conn, member.membership_id, member.role, PermissionKey::EditSettings));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(ensure_commerce_not_deleted(conn, member.commerce_id));
    // Serves as the existence check and tells checked_config which threshold rule applies. The
    // commerce filter makes a rule of another commerce answer not found.
    TV_TRY_ASSIGN(auto type,
                  db::query_text(conn, "SELECT type FROM alert_rules WHERE id=?1 AND commerce_id=?2",
                                 input.id, member.commerce_id));
    if (!type) return fail(CoreError::not_found());
    std::optional<std::string> config;
    if (input.trigger_config) {
        TV_TRY_ASSIGN(config, checked_config(*input.trigger_config, type.value_or("")));
    }

    TV_TRY(db::execute(conn, "UPDATE alert_rules SET severity=?2, active=?3 WHERE id=?1 AND commerce_id=?4",
                       input.id, input.severity, int64_t{input.active ? 1 : 0}, member.commerce_id));
    // A separate statement, so that an edit without a configuration keeps the stored one. With a
    // blank text, config is empty here and the column becomes NULL.
    if (input.trigger_config) {
        TV_TRY(db::execute(conn, "UPDATE alert_rules SET trigger_config=?2 WHERE id=?1 AND commerce_id=?3",
                           input.id, config, member.commerce_id));
    }
    // Runs after both updates and before the commit, so the edit and its change record are kept
    // together or not at all.
    TV_TRY(sync::capture_alert_rule(conn, member.commerce_id, input.id, now_rfc3339()));
    return txn.commit();
}

}  // namespace tarveno::alerts

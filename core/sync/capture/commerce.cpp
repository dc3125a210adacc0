#include "core/sync/capture/commerce.hpp"

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/commerce/audit.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kTouchCommerceSql = "UPDATE commerces SET updated_at=?2 WHERE id=?1";
constexpr std::string_view kCommerceSql =
    "SELECT name, short_name, type, city, currency, color, initials, phone, email, photo_path, created_at, "
    "join_code, COALESCE(deleted,0), COALESCE(country_code,'GN') FROM commerces WHERE id=?1";
constexpr std::string_view kSettingSql =
    "SELECT value, updated_at FROM settings WHERE key=?1 AND commerce_id=?2";
constexpr std::string_view kAlertRuleSql =
    "SELECT label, type, trigger_config, severity, channels, active FROM alert_rules WHERE id=?1 AND "
    "commerce_id=?2";
constexpr std::string_view kAuditSql =
    "SELECT account_id, account_name, action, detail, entity_ref, amount, created_at FROM audit_log WHERE "
    "id=?1 "
    "AND commerce_id=?2";
}  // namespace

Status capture_commerce(db::Connection& conn, std::string_view commerce_id, std::string_view now) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    {
        db::Stmt st = conn.prepare(kTouchCommerceSql);
        st.bind(1, commerce_id).bind(2, now);
        TV_TRY(st.run());
    }
    CommerceSnapshot c;
    {
        db::Stmt st = conn.prepare(kCommerceSql);
        TV_TRY_ASSIGN(c, read_commerce_snapshot(st, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["city"] = json_opt_text(c.city);
    o["color"] = c.color;
    o["country_code"] = c.country_code;
    o["created_at"] = c.created_at;
    o["currency"] = c.currency;
    o["deleted"] = c.deleted;
    o["email"] = json_opt_text(c.email);
    o["id"] = std::string(commerce_id);
    o["initials"] = json_opt_text(c.initials);
    o["join_code"] = json_opt_text(c.join_code);
    o["name"] = c.name;
    o["phone"] = json_opt_text(c.phone);
    o["photo_path"] = json_opt_text(c.photo_path);
    o["short_name"] = json_opt_text(c.short_name);
    o["type"] = json_opt_text(c.type);
    o["updated_at"] = std::string(now);
    TV_TRY(append_payload(conn, commerce_id, "commerce", commerce_id, "upsert", o, device, now));
    return txn.commit();
}

Status capture_setting(db::Connection& conn, std::string_view commerce_id, std::string_view key,
                       std::string_view now) {
    SettingSnapshot s;
    {
        db::Stmt st = conn.prepare(kSettingSql);
        TV_TRY_ASSIGN(s, read_setting_snapshot(st, key, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["key"] = std::string(key);
    o["updated_at"] = s.updated_at;
    o["value"] = json_opt_text(s.value);
    return append_payload(conn, commerce_id, "setting", key, "upsert", o, device, now);
}

Status capture_alert_rule(db::Connection& conn, std::string_view commerce_id, std::string_view rule_id,
                          std::string_view now) {
    AlertRuleSnapshot r;
    {
        db::Stmt st = conn.prepare(kAlertRuleSql);
        TV_TRY_ASSIGN(r, read_alert_rule_snapshot(st, rule_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["active"] = r.active;
    o["channels"] = r.channels;
    o["id"] = std::string(rule_id);
    o["label"] = r.label;
    o["severity"] = r.severity;
    o["trigger_config"] = json_opt_text(r.trigger_config);
    o["type"] = r.type;
    return append_payload(conn, commerce_id, "alert_rule", rule_id, "upsert", o, device, now);
}

Status capture_audit_entry(db::Connection& conn, std::string_view commerce_id, std::string_view audit_id,
                           std::string_view created_at) {
    AuditEntrySnapshot a;
    {
        db::Stmt st = conn.prepare(kAuditSql);
        TV_TRY_ASSIGN(a, read_audit_entry_snapshot(st, audit_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["account_id"] = json_opt_text(a.account_id);
    o["account_name"] = a.account_name;
    o["action"] = a.action;
    o["amount"] = json_opt_number(a.amount);
    o["created_at"] = a.created_at;
    o["detail"] = a.detail;
    o["entity_ref"] = json_opt_text(a.entity_ref);
    o["id"] = std::string(audit_id);
    return append_payload(conn, commerce_id, "audit", audit_id, "insert", o, device, created_at);
}

void capture_audit_entry_or_record_failure(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view audit_id, std::string_view created_at,
                                           std::string_view action, std::string_view detail) {
    auto captured = capture_audit_entry(conn, commerce_id, audit_id, created_at);
    if (captured) return;
    record_audit_failure(conn, commerce_id, action, detail,
                         "capture_audit: " + fmt_core_error(captured.error()));
}

}  // namespace tarveno::sync

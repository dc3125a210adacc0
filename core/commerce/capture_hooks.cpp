#include "core/commerce/capture_hooks.hpp"

#include "core/alerts/rules.hpp"
#include "core/sync/capture/commerce.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno {

Result<std::string> read_device_id(db::Connection& conn) {
    return sync::get_device_id(conn);
}

CaptureHooks default_capture_hooks() {
    CaptureHooks h;
    h.capture_commerce = [](db::Connection& c, const std::string& commerce, const std::string& at) {
        return sync::capture_commerce(c, commerce, at);
    };
    h.capture_account = [](db::Connection& c, const std::string& commerce, const std::string& account,
                           const std::string& at) { return sync::capture_account(c, commerce, account, at); };
    h.capture_membership = [](db::Connection& c, const std::string& commerce, const std::string& membership,
                              const std::string& at) {
        return sync::capture_membership(c, commerce, membership, at);
    };
    h.capture_setting = [](db::Connection& c, const std::string& commerce, const std::string& key,
                           const std::string& at) { return sync::capture_setting(c, commerce, key, at); };
    h.capture_audit_entry = [](db::Connection& c, const std::string& commerce, const std::string& audit_id,
                               const std::string& at) {
        return sync::capture_audit_entry(c, commerce, audit_id, at);
    };
    // A new commerce gets its default alert rules once, with the flag that
    // keeps later seedings from inserting them again.
    h.seed_default_alert_rules = [](db::Connection& c, const std::string& commerce) {
        return alerts::ensure_default_alert_rules(c, commerce);
    };
    h.get_device_id = [](db::Connection& c) { return sync::get_device_id(c); };
    return h;
}

CaptureHooks& capture_hooks() {
    static CaptureHooks hooks = default_capture_hooks();
    return hooks;
}

}  // namespace tarveno

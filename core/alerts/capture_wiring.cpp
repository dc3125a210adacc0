/*
 * Connects the commerce code's capture slots to the sync captures and to the seeding of default
 * alert rules. A set of forwarding lambdas is built once and assigned over the shared object that
 * capture_hooks() returns, so code that calls a slot before install_capture_hooks() has run does
 * not reach these functions.
 */
#include "core/alerts/capture_wiring.hpp"

#include <mutex>

#include "core/alerts/rules.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "core/sync/capture/commerce.hpp"
#include "core/sync/capture/member.hpp"

namespace tarveno {

namespace {

CaptureHooks real_capture_hooks() {
    // The lambdas capture nothing: each works on the connection it is handed, so a hook runs on
    // its caller's connection and keeps no state between calls.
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
    return h;
}

}  // namespace

void install_capture_hooks() {
    static std::once_flag installed;
    // Threads that arrive during the first call wait until the assignment is done, so none returns
    // with half-filled slots.
    std::call_once(installed, [] { capture_hooks() = real_capture_hooks(); });
}

}  // namespace tarveno

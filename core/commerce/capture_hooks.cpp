/*
 * Holds the process-wide table of slots and the failing defaults that fill it at first.
 * unplugged_capture_hooks builds a table whose slots return an error made by unplugged, and
 * capture_hooks starts from that table and hands it out.
 */
#include "core/commerce/capture_hooks.hpp"

namespace tarveno {

namespace {

CoreError unplugged(std::string_view slot) {
    return CoreError::internal(std::string(slot) + " non branché au démarrage");
}

}  // namespace

CaptureHooks unplugged_capture_hooks() {
    // Each slot gets a callable because calling an empty std::function throws, which would bypass
    // the Status that callers check.
    CaptureHooks h;
    h.capture_commerce = [](db::Connection&, const std::string&, const std::string&) -> Status {
        return fail(unplugged("capture_commerce"));
    };
    h.capture_account = [](db::Connection&, const std::string&, const std::string&,
                           const std::string&) -> Status { return fail(unplugged("capture_account")); };
    h.capture_membership = [](db::Connection&, const std::string&, const std::string&,
                              const std::string&) -> Status { return fail(unplugged("capture_membership")); };
    h.capture_setting = [](db::Connection&, const std::string&, const std::string&,
                           const std::string&) -> Status { return fail(unplugged("capture_setting")); };
    h.capture_audit_entry = [](db::Connection&, const std::string&, const std::string&,
                               const std::string&) -> Status {
        return fail(unplugged("capture_audit_entry"));
    };
    h.seed_default_alert_rules = [](db::Connection&, const std::string&) -> Status {
        return fail(unplugged("seed_default_alert_rules"));
    };
    return h;
}

CaptureHooks& capture_hooks() {
    // Built once, on the first call, and returned by reference, so a slot assigned through it is
    // what later callers get.
    static CaptureHooks hooks = unplugged_capture_hooks();
    return hooks;
}

}  // namespace tarveno

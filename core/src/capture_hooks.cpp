/*
 * Supplies capture slots that report success and write nothing, so an operation calling them goes
 * on without recording a change. Only the device id slot reads the database, and it can therefore
 * fail where the others cannot.
 */
#include "capture_hooks.hpp"

namespace tarveno {

Result<std::string> read_device_id(db::Connection& conn) {
    TV_TRY_ASSIGN(auto id, db::query_text(conn, "SELECT device_id FROM sync_state WHERE id = 1"));
    // A missing row is an error, not an empty id, so no caller goes on with a blank device.
    if (!id) return fail(CoreError::database(0, "aucune ligne sync_state (identifiant d'appareil absent)"));
    return std::move(*id);
}

CaptureHooks default_capture_hooks() {
    CaptureHooks h;
    h.capture_commerce = [](db::Connection&, const std::string&, const std::string&) -> Status { return {}; };
    h.capture_account = [](db::Connection&, const std::string&, const std::string&,
                           const std::string&) -> Status { return {}; };
    h.capture_membership = [](db::Connection&, const std::string&, const std::string&,
                              const std::string&) -> Status { return {}; };
    h.capture_setting = [](db::Connection&, const std::string&, const std::string&,
                           const std::string&) -> Status { return {}; };
    h.capture_audit_entry = [](db::Connection&, const std::string&, const std::string&,
                               const std::string&) -> Status { return {}; };
    h.seed_default_alert_rules = [](db::Connection&, const std::string&) -> Status { return {}; };
    h.get_device_id = [](db::Connection& conn) { return read_device_id(conn); };
    return h;
}

CaptureHooks& capture_hooks() {
    // Built on the first call and then shared: a slot assigned through the returned reference
    // changes for every later caller.
    static CaptureHooks hooks = default_capture_hooks();
    return hooks;
}

}  // namespace tarveno

// core/commerce/capture_hooks.hpp
// The calls that the commerce, settings, audit and reference-number code makes
// into the change capture (outbox), the default alert rules and the
// installation's device id. Each is a replaceable slot holding the real
// function (the change captures, the once-per-commerce seeding of the default
// alert rules); tests put their own in to watch the calls or make them fail.
//
// Every capture slot is called inside the same transaction or savepoint as the
// write it records, so a failing capture undoes that write.
#pragma once

#include <functional>
#include <string>

#include "core/base/db.hpp"

namespace tarveno {

struct CaptureHooks {
    // Sets commerces.updated_at to `at` and appends the commerce's change record.
    std::function<Status(db::Connection&, const std::string& commerce_id, const std::string& at)>
        capture_commerce;
    // Appends the change record of an account.
    std::function<Status(db::Connection&, const std::string& commerce_id, const std::string& account_id,
                         const std::string& at)>
        capture_account;
    // Appends the change record of a membership.
    std::function<Status(db::Connection&, const std::string& commerce_id, const std::string& membership_id,
                         const std::string& at)>
        capture_membership;
    // Appends the change record of one setting (entity "setting", "upsert").
    std::function<Status(db::Connection&, const std::string& commerce_id, const std::string& key,
                         const std::string& at)>
        capture_setting;
    // Appends the change record of one audit line (entity "audit", "insert").
    std::function<Status(db::Connection&, const std::string& commerce_id, const std::string& audit_id,
                         const std::string& at)>
        capture_audit_entry;
    // Inserts the default alert rules that the commerce lacks.
    std::function<Status(db::Connection&, const std::string& commerce_id)> seed_default_alert_rules;
    // This installation's device id (32 lower-case hexadecimal digits).
    std::function<Result<std::string>(db::Connection&)> get_device_id;
};

// The slots in use. Set them once at start-up, before any request runs.
CaptureHooks& capture_hooks();
// The slots as they are before anything is plugged in.
CaptureHooks default_capture_hooks();

// Reads "SELECT device_id FROM sync_state WHERE id = 1"; a missing row or any
// failure is a Database error. The default of the get_device_id slot.
[[nodiscard]] Result<std::string> read_device_id(db::Connection& conn);

}  // namespace tarveno

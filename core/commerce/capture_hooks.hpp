// core/commerce/capture_hooks.hpp
// The calls that the commerce, settings and audit code makes into the change
// capture (outbox) and into the seeding of the default alert rules. Both live
// in domains built on this one (sync, alerts), so the commerce code calls them
// through these slots, and install_capture_hooks (core/alerts/capture_wiring.hpp)
// plugs the real functions in: at the server's start-up, in the tests' main
// and in the benchmarks' main, before any write. Until then every slot fails
// with an Internal error that names it, so that a write can never be kept
// without its change record.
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
};

// The slots in use: unplugged until install_capture_hooks has run.
CaptureHooks& capture_hooks();
// The slots as they are before anything is plugged in: each one fails with
// the Internal error "<slot> non branché au démarrage" and writes nothing.
CaptureHooks unplugged_capture_hooks();

}  // namespace tarveno

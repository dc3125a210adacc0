// core/members/devices.hpp
// The connected devices of a commerce (rows of device_presence): the list
// with its online test, a member taking their own device off the list, and
// the revocation of a device or its lifting. The rows are local to the
// installation: no change record, no audit line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::members {

// A device counts as online when it was seen at most this long ago.
inline constexpr std::chrono::seconds kOnlineWindow{180};

struct ConnectedDevice {
    std::string nom;  // account_name
    std::string kind;
    std::string appareil;  // device_label, "" when NULL
    std::string depuis;    // opened_at
    std::string derniere_activite;
    bool en_ligne = false;
    std::string client_key;
    bool revoque = false;
};

// The commerce's devices: allowed ones first, each group most recently seen
// first. `now` decides the online test.
[[nodiscard]] Result<std::vector<ConnectedDevice>> list_connected_devices(db::Connection& conn,
                                                                          std::string_view commerce_id,
                                                                          TimePoint now);

// Deletes the calling device's row, unless the device is revoked: a revoked
// device must not lift its own revocation by leaving and coming back.
[[nodiscard]] Status leave_device(db::Connection& conn, std::string_view commerce_id, std::string_view client_key);

// Sets (annuler false: the current time) or clears revoked_at of the
// commerce's row for the key. Gives whether a row matched.
[[nodiscard]] Result<bool> revoke_device(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view client_key, bool annuler);

}  // namespace tarveno::members

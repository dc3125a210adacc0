// What the commerce, settings and audit operations need to know of the
// member behind a request, and the permission check and credential hashing
// that they call. The checks are replaceable slots: the authentication module
// plugs in its real functions at start-up (tests plug in their own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db.hpp"

namespace tarveno {

// The member behind a request, as these operations read it.
struct MemberCaller {
    std::string commerce_id;
    std::string membership_id;
    std::string account_id;
    std::string role;  // role name, for example "Propriétaire"
    std::string account_name;
};

inline constexpr std::string_view kRoleOwner = "Propriétaire";

struct AuthHooks {
    // Nothing when the member may act, else a Permission error with the
    // refusal text (membership status, override or role default).
    std::function<Status(db::Connection&, const std::string& membership_id, const std::string& role,
                         std::string_view permission)>
        require_permission;
    // Argon2id PHC string of a password or PIN, or a PasswordHash error.
    std::function<Result<std::string>(std::string_view secret)> hash_secret;
    // Nothing when the PIN suits the role, else the Validation refusal.
    std::function<Status(std::string_view pin, std::string_view role)> check_pin_format;
};

// The slots in use. Set them once at start-up, before any request runs.
AuthHooks& auth_hooks();
// The slots as they are before anything is plugged in: the permission check
// and the hashing refuse with an Internal error (never allow by default), the
// PIN check applies the digits-only rule (8 digits for owners and
// administrators, 6 for the other roles).
AuthHooks default_auth_hooks();

// The PIN rule of the default slot.
Status default_check_pin_format(std::string_view pin, std::string_view role);

// Shorthands through the slots.
Status require_permission(db::Connection& conn, const MemberCaller& caller, std::string_view permission);
bool has_permission(db::Connection& conn, const MemberCaller& caller, std::string_view permission);

}  // namespace tarveno

// core/auth/hooks.hpp
// What the commerce, settings and audit operations need to know of the
// member behind a request, and the permission check and credential hashing
// that they call. The checks are replaceable slots: the authentication module
// plugs in its real functions at start-up (tests plug in their own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"

namespace tarveno {

struct AuthHooks {
    // Nothing when the member may act, else a Permission error with the
    // refusal text (membership status, override or role default).
    std::function<Status(db::Connection&, const std::string& membership_id, const std::string& role,
                         PermissionKey permission)>
        require_permission;
    // Argon2id PHC string of a password or PIN, or a PasswordHash error.
    std::function<Result<std::string>(std::string_view secret)> hash_secret;
    // Nothing when the PIN suits the role, else the Validation refusal.
    std::function<Status(std::string_view pin, std::string_view role)> check_pin_format;
};

// The slots in use: the real permission check, Argon2id hashing and PIN
// rule, unless a test replaces them.
AuthHooks& auth_hooks();
// The slots with the real functions.
AuthHooks default_auth_hooks();

// Shorthands through the slots.
[[nodiscard]] Status require_permission(db::Connection& conn, const MemberContext& caller,
                                        PermissionKey permission);
bool has_permission(db::Connection& conn, const MemberContext& caller, PermissionKey permission);

}  // namespace tarveno

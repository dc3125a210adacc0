/*
 * Routes permission checks, secret hashing and PIN format checks through one set of function slots
 * shared by the whole process, so that replacing a slot changes what later callers run.
 */
#include "core/auth/hooks.hpp"

#include "core/auth/credentials.hpp"
#include "core/auth/permissions.hpp"

namespace tarveno {

AuthHooks default_auth_hooks() {
    AuthHooks h;
    h.require_permission = [](db::Connection& conn, const std::string& membership_id, const std::string& role,
                              PermissionKey permission) -> Status {
        // The four-argument overload is the real check; the three-argument one below goes back
        // through the slots.
        return tarveno::require_permission(conn, membership_id, role, permission);
    };
    h.hash_secret = [](std::string_view secret) { return hash_secret(secret); };
    h.check_pin_format = [](std::string_view pin, std::string_view role) {
        return check_pin_format(pin, role);
    };
    return h;
}

AuthHooks& auth_hooks() {
    // Filled on the first call, then handed out by reference.
    static AuthHooks hooks = default_auth_hooks();
    return hooks;
}

Status require_permission(db::Connection& conn, const MemberContext& caller, PermissionKey permission) {
    return auth_hooks().require_permission(conn, caller.membership_id, caller.role, permission);
}

// An error of any kind reads as false.
bool has_permission(db::Connection& conn, const MemberContext& caller, PermissionKey permission) {
    return require_permission(conn, caller, permission).has_value();
}

}  // namespace tarveno

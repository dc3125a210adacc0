/*
 * Keeps one shared set of slots and routes the permission checks through it. The slot is looked up
 * again on each call, so one replaced through auth_hooks() counts from the next check on.
 */
#include "auth_hooks.hpp"

namespace tarveno {

Status default_check_pin_format(std::string_view pin, std::string_view role) {
    const size_t min = (role == "Propriétaire" || role == "Administrateur") ? 8 : 6;
    bool digits = true;
    for (char c : pin) {
        if (c < '0' || c > '9') digits = false;
    }
    // Length is counted in bytes, which equals digits once other characters are refused. An empty
    // PIN passes the loop and fails here, as 0 < 6.
    if (!digits || pin.size() < min) {
        return fail(CoreError::validation("Le code PIN doit comporter au moins " + std::to_string(min) +
                                          " chiffres pour ce rôle."));
    }
    return {};
}

AuthHooks default_auth_hooks() {
    AuthHooks h;
    h.require_permission = [](db::Connection&, const std::string&, const std::string&,
                              std::string_view) -> Status {
        return fail(CoreError::internal("contrôle des permissions non branché"));
    };
    h.hash_secret = [](std::string_view) -> Result<std::string> {
        return fail(CoreError::internal("hachage des secrets non branché"));
    };
    h.check_pin_format = &default_check_pin_format;
    return h;
}

AuthHooks& auth_hooks() {
    static AuthHooks hooks = default_auth_hooks();
    return hooks;
}

Status require_permission(db::Connection& conn, const MemberCaller& caller, std::string_view permission) {
    return auth_hooks().require_permission(conn, caller.membership_id, caller.role, permission);
}

// Any error becomes false, a failed lookup as much as a refusal; call require_permission where the
// reason matters.
bool has_permission(db::Connection& conn, const MemberCaller& caller, std::string_view permission) {
    return require_permission(conn, caller, permission).has_value();
}

}  // namespace tarveno

#include "server/routes/members.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/credentials.hpp"
#include "core/auth/login_locks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/members/pins.hpp"
#include "core/members/revocations.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/capture/single_row_edit.hpp"
#include "records/accounts.hpp"
#include "records/frame.hpp"
#include "server/cloud/member_access.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/member_operation.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

ApiResult<Response> list_members_route(AppState& state, const Request& req);
ApiResult<Response> add_member_route(AppState& state, const Request& req);
ApiResult<Response> change_role_route(AppState& state, const Request& req);
ApiResult<Response> change_status_route(AppState& state, const Request& req);
ApiResult<Response> reset_pin_route(AppState& state, const Request& req);
ApiResult<Response> change_own_pin_route(AppState& state, const Request& req);
ApiResult<Response> get_permissions_route(AppState& state, const Request& req);
ApiResult<Response> set_permission_route(AppState& state, const Request& req);
ApiResult<Response> remove_member_route(AppState& state, const Request& req);
ApiResult<Response> cloud_access_route(AppState& state, const Request& req);
ApiResult<Response> pending_revocations_route(AppState& state, const Request& req);

}  // namespace

// Routes that hash a secret (Argon2) or call the cloud run on the blocking
// pool, never on a worker of the runtime.
std::vector<Route> members_routes() {
    return {
        {.method = "GET", .path = "/api/membres", .handler = &list_members_route},
        {.method = "POST", .path = "/api/membres", .handler = &add_member_route, .blocking = true},
        {.method = "GET",
         .path = "/api/membres/revocations-en-attente",
         .handler = &pending_revocations_route},
        {.method = "POST", .path = "/api/membres/:id/role", .handler = &change_role_route},
        {.method = "POST", .path = "/api/membres/:id/statut", .handler = &change_status_route},
        {.method = "POST", .path = "/api/membres/:id/pin", .handler = &reset_pin_route, .blocking = true},
        {.method = "GET", .path = "/api/membres/:id/permissions", .handler = &get_permissions_route},
        {.method = "POST", .path = "/api/membres/:id/permissions", .handler = &set_permission_route},
        {.method = "POST",
         .path = "/api/membres/:id/supprimer",
         .handler = &remove_member_route,
         .blocking = true},
        {.method = "POST",
         .path = "/api/membres/:id/acces-cloud",
         .handler = &cloud_access_route,
         .blocking = true},
        {.method = "POST", .path = "/api/moi/pin", .handler = &change_own_pin_route, .blocking = true},
    };
}

namespace {

constexpr std::string_view kNoTokenText = "aucun jeton cloud disponible (hors ligne ?)";

Response ok_answer() {
    return json_answer(json{{"ok", true}});
}

// Ends the local sessions of an account, in every commerce, except the one of
// `keep` when given. Takes the session map's mutex; the caller holds no
// pooled connection.
void end_local_sessions(AppState& state, const std::string& account_id,
                        const std::optional<std::string>& keep) {
    auto& map = *state.local_sessions;
    std::lock_guard lock(map.lock);
    std::erase_if(map.entries, [&](const auto& entry) {
        return entry.second.account_id == account_id && (!keep || entry.first != *keep);
    });
}

// Records the cloud access of a membership after the cloud accepted it: the
// flag and its change record stand or fall together; a failure is dropped
// (the cloud side is done and the answer does not depend on it).
void store_web_access(db::Connection& conn, const std::string& commerce_id, const std::string& membership_id,
                      bool enabled) {
    std::string now = now_rfc3339();
    (void)sync::edit_with_capture(
        conn,
        [&] {
            return db::execute(
                conn, "UPDATE memberships SET web_access=?2, updated_at=?3 WHERE id=?1 AND commerce_id=?4",
                membership_id, static_cast<int64_t>(enabled ? 1 : 0), now, commerce_id);
        },
        [&] { return sync::capture_membership(conn, commerce_id, membership_id, now); });
}

// ---- Members -------------------------------------------------------------------

ApiResult<Response> list_members_route(AppState& state, const Request& req) {
    return with_member(state, req, [](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(std::vector<members::Member> list, members::list_members(conn, caller));
        return records::encode_list(list);
    });
}

// The invitation of a new member: (invite, invite_message). The member exists
// whatever happens here.
std::pair<bool, std::optional<std::string>> invite_new_member(AppState& state, const Request& req,
                                                              const MemberContext& caller,
                                                              const std::optional<std::string>& email,
                                                              members::Member& member) {
    if (!email) return {false, "Membre créé, mais invitation impossible sans e-mail."};
    std::optional<std::string> token = commerce_cloud_token(state, req.headers, caller.commerce_id);
    if (!token || !state.cloud) {
        return {false,
                "Membre créé, mais invitation cloud impossible (hors-ligne ou non connecté au cloud)."};
    }
    CloudStatus sent = invite_member_cloud(*state.cloud, *token, caller.commerce_id, *email);
    if (!sent) return {false, "Membre créé, mais invitation cloud échouée : " + sent.error()};
    auto lease = state.pool->acquire_connection();
    store_web_access(*lease, caller.commerce_id, member.membership_id, true);
    // A revocation still queued for this e-mail would close the access just
    // given as soon as the retry pass reaches it.
    members::delete_pending_revocation(*lease, caller.commerce_id, *email);
    append_audit_log(*lease, caller, "web_access", "Accès web activé (invitation) pour " + member.name,
                     member.membership_id, std::nullopt);
    member.web_access = true;
    return {true, std::nullopt};
}

ApiResult<Response> add_member_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::CreerMembreBody body, decode_body<records::CreerMembreBody>(req));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    std::optional<std::string> invite_email;
    if (body.email) {
        std::string trimmed = trim_unicode(*body.email);
        if (!trimmed.empty()) invite_email = std::move(trimmed);
    }
    members::AddMemberInput input{body.name, body.role, body.password, body.phone, body.email, body.pin};
    // Checked on one connection, hashed with none, written on another.
    Result<members::NewMember> checked = [&] {
        auto lease = state.pool->acquire_connection();
        return members::check_new_member(*lease, caller, input);
    }();
    TV_TRY(checked);
    TV_TRY_ASSIGN(members::NewMemberSecrets secrets, members::hash_new_member_secrets(*checked));
    Result<members::Member> created = [&] {
        auto lease = state.pool->acquire_connection();
        return members::insert_new_member(*lease, caller, *checked, secrets);
    }();
    TV_TRY(created);
    members::Member member = std::move(*created);

    bool invited = false;
    std::optional<std::string> message;
    if (body.invite) std::tie(invited, message) = invite_new_member(state, req, caller, invite_email, member);
    json member_json;
    records::to_json_value(member, member_json);
    json answer = json::object();
    answer["invite"] = invited;
    answer["invite_message"] = message ? json(*message) : json(nullptr);
    answer["member"] = std::move(member_json);
    return json_answer(answer);
}

// The audit line of a change made to a member, naming the member as he is
// after the change: `detail` comes before the name.
void audit_member_change(db::Connection& conn, const MemberContext& caller, const std::string& membership_id,
                         std::string_view action, const std::string& detail) {
    std::string name = members::get_member_name(conn, membership_id, caller.commerce_id);
    append_audit_log(conn, caller, action, detail + name, membership_id, std::nullopt);
}

ApiResult<Response> change_role_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::MembreRoleBody body, decode_body<records::MembreRoleBody>(req));
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY(members::change_member_role(conn, caller, {id, body.role}));
        audit_member_change(conn, caller, id, "role_change", "Rôle « " + body.role + " » attribué à ");
        return ok_answer();
    });
}

ApiResult<Response> change_status_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::MembreStatutBody body, decode_body<records::MembreStatutBody>(req));
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY(members::set_member_status(conn, caller, {id, body.mstatus}));
        audit_member_change(conn, caller, id, "member_status", "Statut « " + body.mstatus + " » appliqué à ");
        return ok_answer();
    });
}

// ---- PIN codes -----------------------------------------------------------------

ApiResult<Response> reset_pin_route(AppState& state, const Request& req) {
    std::string membership_id(req.param("id"));
    TV_TRY_ASSIGN(records::ResetPinBody body, decode_body<records::ResetPinBody>(req));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    Result<std::string> checked = [&] {
        auto lease = state.pool->acquire_connection();
        return members::check_provisional_pin(*lease, caller, membership_id, body.pin);
    }();
    TV_TRY(checked);
    TV_TRY_ASSIGN(std::string hash, hash_secret(body.pin));
    Result<std::string> account_id = [&]() -> Result<std::string> {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(std::string account,
                      members::store_provisional_pin(*lease, caller, membership_id, hash));
        append_audit_log(*lease, caller, "pin_reset", "Réinitialisation du code PIN d'un membre",
                         membership_id, std::nullopt);
        return account;
    }();
    TV_TRY(account_id);
    end_local_sessions(state, *account_id, std::nullopt);
    return ok_answer();
}

ApiResult<Response> change_own_pin_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ChangePinBody body, decode_body<records::ChangePinBody>(req));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    std::optional<std::string> bearer = bearer_token(req.headers);
    Result<std::optional<std::string>> stored = [&] {
        auto lease = state.pool->acquire_connection();
        return members::check_own_pin(*lease, caller.account_id, caller.commerce_id, body.new_pin);
    }();
    TV_TRY(stored);
    if (*stored) {
        // Asking for the old PIN is a guess like a sign-in: it counts against
        // the account's lock, and is not even checked while the lock runs.
        auto locked = check_secret_under_lock(*state.login_failures, pool_lender(*state.pool), caller.account_id,
                                              [&]() -> Status {
                                                  if (verify_secret(**stored, body.old_pin)) return {};
                                                  return fail(CoreError::auth("Ancien code PIN incorrect."));
                                              });
        if (!locked) return std::unexpected(ApiError(std::move(locked).error()));
        if (*locked) return api_fail(429, login_lock_refusal(**locked));
    }
    TV_TRY_ASSIGN(std::string hash, hash_secret(body.new_pin));
    Status saved = [&]() -> Status {
        auto lease = state.pool->acquire_connection();
        TV_TRY(members::store_own_pin(*lease, caller.account_id, caller.commerce_id, *stored, hash));
        append_audit_log(*lease, caller, "pin_change", "Changement de son propre code PIN", std::nullopt,
                         std::nullopt);
        return {};
    }();
    TV_TRY(saved);
    end_local_sessions(state, caller.account_id, bearer);
    return ok_answer();
}

// ---- Permission overrides ------------------------------------------------------

ApiResult<Response> get_permissions_route(AppState& state, const Request& req) {
    std::string membership_id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(std::vector<members::PermissionLine> lines,
                      members::get_member_permissions(conn, caller, membership_id));
        return records::encode_list(lines);
    });
}

ApiResult<Response> set_permission_route(AppState& state, const Request& req) {
    std::string membership_id(req.param("id"));
    TV_TRY_ASSIGN(records::MembrePermBody body, decode_body<records::MembrePermBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY(members::set_permission_override(conn, caller, {membership_id, body.permission, body.granted}));
        std::string_view label = members::kPermissionLabels[permission_index(body.permission)].label;
        std::string_view action = !body.granted ? "réinitialisée" : *body.granted ? "accordée" : "retirée";
        audit_member_change(conn, caller, membership_id, "permission_change",
                            "Permission « " + std::string(label) + " » " + std::string(action) + " à ");
        return ok_answer();
    });
}

// ---- Removal and cloud access --------------------------------------------------

// Closes the cloud access of a removed member: true when done (or nothing to
// do), false when the revocation was queued for later.
bool revoke_removed_member(AppState& state, const Request& req, const MemberContext& caller,
                           const std::string& email) {
    std::optional<std::string> token = commerce_cloud_token(state, req.headers, caller.commerce_id);
    CloudStatus sent = cloud_fail(std::string(kNoTokenText));
    if (token && state.cloud)
        sent = revoke_member_access_cloud(*state.cloud, *token, caller.commerce_id, email);
    auto lease = state.pool->acquire_connection();
    if (sent) {
        members::delete_pending_revocation(*lease, caller.commerce_id, email);
        return true;
    }
    members::queue_pending_revocation(*lease, caller.commerce_id, email, std::nullopt, sent.error());
    return false;
}

ApiResult<Response> remove_member_route(AppState& state, const Request& req) {
    std::string membership_id(req.param("id"));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    std::string email;
    Status removed = [&]() -> Status {
        auto lease = state.pool->acquire_connection();
        // Read before the membership goes. An e-mail that cannot be read
        // stops the removal: going on would leave the member's cloud access
        // open while answering that there was nothing to revoke. A missing
        // membership is left to the removal's own refusal.
        auto found = read::read_member_email(*lease, membership_id, caller.commerce_id);
        if (!found && !read::is_no_rows_error(found.error())) return fail(found.error());
        if (found && *found) email = trim_unicode(**found);
        TV_TRY(members::remove_member(*lease, caller, membership_id));
        append_audit_log(*lease, caller, "member_delete", "Membre retiré du commerce", membership_id,
                         std::nullopt);
        return {};
    }();
    TV_TRY(removed);
    bool cloud_revoke = email.empty() || revoke_removed_member(state, req, caller, email);
    // The member is gone either way; a count that cannot be read is not
    // answered as an empty queue.
    Result<int64_t> pending = [&] {
        auto lease = state.pool->acquire_connection();
        return members::count_pending_revocations(*lease, caller.commerce_id);
    }();
    if (!pending) return std::unexpected(internal_error(pending.error()));
    return json_answer(
        json{{"cloud_revoke", cloud_revoke}, {"ok", true}, {"revocations_en_attente", *pending}});
}

ApiResult<Response> cloud_access_route(AppState& state, const Request& req) {
    std::string membership_id(req.param("id"));
    TV_TRY_ASSIGN(records::AccesCloudBody body, decode_body<records::AccesCloudBody>(req));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    ApiResult<std::string> email = [&]() -> ApiResult<std::string> {
        auto lease = state.pool->acquire_connection();
        TV_TRY(require_permission(*lease, caller, PermissionKey::ManageUsers));
        auto found = read::read_member_email(*lease, membership_id, caller.commerce_id);
        if (!found && read::is_no_rows_error(found.error())) return api_fail(404, "Membre introuvable.");
        if (!found) return std::unexpected(internal_error(found.error()));
        std::string trimmed = *found ? trim_unicode(**found) : std::string();
        if (trimmed.empty()) {
            return api_fail(400, std::string(members::kNoEmailForWebAccessText));
        }
        // The flag travels with the membership's record, which a relay
        // refuses for one's own membership, and for an owner's unless an
        // owner sends it: the cloud is not changed for a flag that would not
        // follow.
        TV_TRY(members::check_web_access_change(*lease, caller, membership_id));
        return trimmed;
    }();
    TV_TRY(email);
    std::optional<std::string> token = commerce_cloud_token(state, req.headers, caller.commerce_id);
    if (!token || !state.cloud) {
        return api_fail(502, "Connexion cloud indisponible (hors-ligne ou commerce non rattaché au cloud).");
    }
    if (body.enabled) {
        CloudStatus sent = invite_member_cloud(*state.cloud, *token, caller.commerce_id, *email);
        if (!sent) return api_fail(502, "Autorisation cloud échouée : " + sent.error());
    } else {
        CloudStatus sent = revoke_member_access_cloud(*state.cloud, *token, caller.commerce_id, *email);
        if (!sent) return api_fail(502, "Révocation cloud échouée : " + sent.error());
    }
    {
        auto lease = state.pool->acquire_connection();
        store_web_access(*lease, caller.commerce_id, membership_id, body.enabled);
        // An accepted invitation outlives any revocation queued for the e-mail.
        if (body.enabled) members::delete_pending_revocation(*lease, caller.commerce_id, *email);
        std::string name = members::get_member_name(*lease, membership_id, caller.commerce_id);
        append_audit_log(
            *lease, caller, "web_access",
            std::string("Accès web ") + (body.enabled ? "activé" : "désactivé") + " pour " + name,
            membership_id, std::nullopt);
    }
    return json_answer(json{{"email", *email}, {"enabled", body.enabled}, {"ok", true}});
}

ApiResult<Response> pending_revocations_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, {PermissionKey::ManageUsers}));
    Result<std::vector<members::PendingRevocation>> rows = [&] {
        auto lease = state.pool->acquire_connection();
        return members::list_pending_revocations(*lease, commerce);
    }();
    if (!rows) return std::unexpected(internal_error(rows.error()));
    json list = json::array();
    for (const auto& r : *rows) {
        list.push_back(json{{"depuis", r.depuis},
                            {"email", r.email},
                            {"erreur", r.erreur},
                            {"nom", r.nom},
                            {"tentatives", r.tentatives}});
    }
    return json_answer(json{{"revocations", std::move(list)}});
}

}  // namespace

}  // namespace tarveno

/*
 * Lists the devices seen in a commerce, lets a member leave the one he is on, and lets a member
 * with ManageUsers revoke or reinstate another. The rows are those that the device gate and the
 * presence refresh write, and the client key ties the routes together: the list hands it out,
 * leaving derives it from the request headers, and revoking takes it from the body.
 */
#include "server/routes/devices.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/text.hpp"
#include "core/members/devices.hpp"
#include "records/accounts.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/list_answer.hpp"

namespace tarveno {

namespace {

ApiResult<Response> list_devices_route(AppState& state, const Request& req);
ApiResult<Response> leave_device_route(AppState& state, const Request& req);
ApiResult<Response> revoke_device_route(AppState& state, const Request& req);

}  // namespace

std::vector<Route> devices_routes() {
    return {
        {.method = "GET", .path = "/api/connexions", .handler = &list_devices_route},
        {.method = "POST", .path = "/api/connexions/quitter", .handler = &leave_device_route},
        {.method = "POST", .path = "/api/connexions/revoquer", .handler = &revoke_device_route},
    };
}

namespace {

using nlohmann::json;

// The permission check and the wrapping under "connexions" are left to guarded_list; the lambda
// only loads and shapes the rows for the commerce it is given.
ApiResult<Response> list_devices_route(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::ManageUsers}, "connexions",
                        [](db::Connection& conn, const std::string& commerce) -> Result<json> {
                            TV_TRY_ASSIGN(auto rows,
                                          members::list_connected_devices(conn, commerce, now_utc()));
                            // An explicit array, so that a commerce without devices gives [] and
                            // not null.
                            json list = json::array();
                            for (const auto& d : rows) {
                                // client_key must stay in each entry, because the client sends it
                                // back to name the device to revoke.
                                list.push_back(json{{"nom", d.nom},
                                                    {"kind", d.kind},
                                                    {"appareil", d.appareil},
                                                    {"depuis", d.depuis},
                                                    {"derniere_activite", d.derniere_activite},
                                                    {"en_ligne", d.en_ligne},
                                                    {"client_key", d.client_key},
                                                    {"revoque", d.revoque}});
                            }
                            return list;
                        });
}

// A member takes the device he is using off the list. The device gate does
// not run, so a revoked device reaches this route too; its row stays.
ApiResult<Response> leave_device_route(AppState& state, const Request& req) {
    // Also skips the presence refresh of require_member, which could write this very row just
    // before it is taken off the list.
    TV_TRY_ASSIGN(MemberContext caller, resolve_member(state, req.headers));
    Status left = [&] {
        auto lease = state.pool->acquire_connection();
        // Must be the same derivation that the gate and the presence refresh use, otherwise the
        // key would match no row. A browser that sends the device id abc has the key web:abc.
        DeviceInfo device = device_label_from_headers(*lease, req.headers, caller);
        return members::leave_device(*lease, caller.commerce_id, device.client_key);
    }();
    if (!left) return std::unexpected(internal_error(left.error()));
    return json_answer(json{{"ok", true}});
}

ApiResult<Response> revoke_device_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::RevoquerAppareilBody body, decode_body<records::RevoquerAppareilBody>(req));
    TV_TRY_ASSIGN(std::string commerce,
                  guard_permission(state, req.headers, {PermissionKey::ManageUsers}));
    // Blanks around a pasted key would make the lookup miss, so they go before the empty test and
    // the search.
    std::string key = trim_unicode(body.client_key);
    if (key.empty()) return api_fail(400, "Appareil non précisé.");
    // Two outcomes are kept apart: an error means the database failed and answers 500, while false
    // means no such device and answers 404.
    Result<bool> changed = [&] {
        auto lease = state.pool->acquire_connection();
        return members::revoke_device(*lease, commerce, key, body.annuler);
    }();
    if (!changed) return std::unexpected(internal_error(changed.error()));
    if (!*changed) return api_fail(404, "Appareil introuvable.");
    // One route serves both directions. With annuler true the revocation is lifted and the answer
    // says "revoque": false.
    return json_answer(json{{"ok", true}, {"revoque", !body.annuler}});
}

}  // namespace

}  // namespace tarveno

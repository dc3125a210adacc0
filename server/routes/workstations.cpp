/*
 * Exposes the listing, creation, update and deletion of workstations over HTTP, leaving the rules
 * to the members:: functions. Each handler first takes what it needs from the request, the path id
 * or the decoded body, then passes with_member a lambda that receives a connection and the caller.
 * The lambda's result, JSON text or a json value, becomes the answer, and its error is passed on
 * the same way.
 */
#include "server/routes/workstations.hpp"

#include <nlohmann/json.hpp>

#include "core/members/postes.hpp"
#include "records/accounts.hpp"
#include "records/frame.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/member_operation.hpp"

namespace tarveno {

namespace {

// Declared ahead so that the route table can take the handlers' addresses before their
// definitions.
ApiResult<Response> list_postes_route(AppState& state, const Request& req);
ApiResult<Response> create_poste_route(AppState& state, const Request& req);
ApiResult<Response> update_poste_route(AppState& state, const Request& req);
ApiResult<Response> delete_poste_route(AppState& state, const Request& req);

}  // namespace

std::vector<Route> workstations_routes() {
    return {
        {.method = "GET", .path = "/api/postes", .handler = &list_postes_route},
        {.method = "POST", .path = "/api/postes", .handler = &create_poste_route},
        {.method = "POST", .path = "/api/postes/:id", .handler = &update_poste_route},
        {.method = "POST", .path = "/api/postes/:id/supprimer", .handler = &delete_poste_route},
    };
}

namespace {

// A workstation as the JSON text of its record.
std::string poste_text(const members::Poste& poste) {
    return records::encode(poste);
}

ApiResult<Response> list_postes_route(AppState& state, const Request& req) {
    return with_member(state, req, [](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(auto postes, members::list_postes(conn, caller));
        // The list is already encoded text, so the object is built around it by concatenation: a
        // list encoded as [] gives {"postes":[]}.
        return "{\"postes\":" + records::encode_list(postes) + "}";
    });
}

ApiResult<Response> create_poste_route(AppState& state, const Request& req) {
    // A body that does not decode is refused here, before with_member is entered.
    TV_TRY_ASSIGN(records::CreatePosteInput body, decode_body<records::CreatePosteInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(members::Poste poste, members::create_poste(conn, caller, body));
        return poste_text(poste);
    });
}

ApiResult<Response> update_poste_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    // An update takes the same input record as a creation; the workstation to change is named by
    // the path alone.
    TV_TRY_ASSIGN(records::CreatePosteInput body, decode_body<records::CreatePosteInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(members::Poste poste, members::update_poste(conn, caller, id, body));
        return poste_text(poste);
    });
}

ApiResult<Response> delete_poste_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<nlohmann::json> {
        // A failed deletion leaves the lambda here, so {"ok": true} is sent only after
        // delete_poste has succeeded.
        TV_TRY(members::delete_poste(conn, caller, id));
        return nlohmann::json{{"ok", true}};
    });
}

}  // namespace

}  // namespace tarveno

#include "server/routes/workstations.hpp"

#include <nlohmann/json.hpp>

#include "core/members/postes.hpp"
#include "records/accounts.hpp"
#include "records/frame.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

namespace {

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

// Resolves the caller, runs the operation on one pooled connection held until
// its value is there, and answers the workstation as its record.
template <class Op>
ApiResult<Response> poste_answer(AppState& state, const Request& req, Op op) {
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY_ASSIGN(members::Poste poste, op(*lease, caller));
    return Response::json(200, records::encode(poste));
}

ApiResult<Response> list_postes_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY_ASSIGN(auto postes, members::list_postes(*lease, caller));
    return Response::json(200, "{\"postes\":" + records::encode_list(postes) + "}");
}

ApiResult<Response> create_poste_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::CreatePosteInput body, decode_body<records::CreatePosteInput>(req));
    return poste_answer(state, req, [&](db::Connection& conn, const MemberContext& caller) {
        return members::create_poste(conn, caller, body);
    });
}

ApiResult<Response> update_poste_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(records::CreatePosteInput body, decode_body<records::CreatePosteInput>(req));
    return poste_answer(state, req, [&](db::Connection& conn, const MemberContext& caller) {
        return members::update_poste(conn, caller, id, body);
    });
}

ApiResult<Response> delete_poste_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY(members::delete_poste(*lease, caller, id));
    return json_answer(nlohmann::json{{"ok", true}});
}

}  // namespace

}  // namespace tarveno

/*
 * Answers one search request across the caller's commerce, in a fixed order: decode the query
 * string, resolve the member, turn the text into a pattern, then search on one pooled connection.
 * Each step that fails leaves at once with its error. The lease lives inside a lambda, so the
 * connection goes back to the pool before the JSON is serialized.
 */
#include "server/routes/search.hpp"

#include <nlohmann/json.hpp>

#include "core/commerce/currency.hpp"
#include "records/frame.hpp"
#include "core/base/json.hpp"
#include "core/auth/permissions.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"
#include "server/http/decode.hpp"
#include "server/routes/list_answer.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"
#include "server/views/inventory.hpp"
#include "server/views/money.hpp"
#include "server/views/parties.hpp"
#include "server/views/products.hpp"
#include "server/views/sales.hpp"
#include "server/views/search.hpp"
#include "records/queries.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

[[nodiscard]] ApiResult<Response> global_search_route(AppState& state, const Request& req);

}  // namespace

std::vector<Route> search_routes() {
    return {
        {.method = "GET", .path = "/api/recherche", .handler = &global_search_route},
    };
}

namespace {

[[nodiscard]] ApiResult<Response> global_search_route(AppState& state, const Request& req) {
    auto query = decode_query_string<records::SearchQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    auto pattern = read::search_pattern(query->q);
    // Text that yields no pattern is not an error: the caller gets a 200 with the empty answer,
    // and no connection is leased for the search.
    if (!pattern) return Response::json(200, dump_json(read::empty_search_answer()));
    Result<json> answer = [&] {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        // Permission checks reuse the connection already held; leasing another here would make one
        // search need two pool slots.
        auto may = [&](PermissionKey key) {
            return has_permission(conn, member->membership_id, member->role, key);
        };
        return read::global_search(conn, member->commerce_id, *pattern, may);
    }();
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return Response::json(200, dump_json(*answer));
}

}  // namespace

}  // namespace tarveno

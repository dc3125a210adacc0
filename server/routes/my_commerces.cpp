/*
 * Answers two GET requests that start from a cloud bearer token: the caller's commerces, and those
 * among them marked deleted on this server. Both handlers take the token from the headers, have it
 * verified, and look up just the commerce ids that the verification returns, so the request itself
 * never names a commerce. Local rows are read on a pooled connection. The first list may then go
 * back to the cloud for missing names; the second relies on local rows alone.
 */
#include "server/routes/my_commerces.hpp"

#include <nlohmann/json.hpp>

#include "server/cloud/client.hpp"
#include "server/cloud/token.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/views/my_commerces.hpp"

namespace tarveno {

namespace {

[[nodiscard]] ApiResult<Response> list_my_commerces(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_my_deleted_commerces(AppState& state, const Request& req);

}  // namespace

std::vector<Route> my_commerces_routes() {
    // The token check and the journal look-ups call the cloud.
    return {
        {.method = "GET", .path = "/api/mes-commerces", .handler = &list_my_commerces, .blocking = true},
        {.method = "GET",
         .path = "/api/mes-commerces/supprimes",
         .handler = &list_my_deleted_commerces,
         .blocking = true},
    };
}

namespace {

using json = nlohmann::json;

// The caller's cloud commerces in the cloud's order, less those deleted here;
// a commerce unknown here takes the name of its newest cloud record.
ApiResult<Response> list_my_commerces(AppState& state, const Request& req) {
    auto token = bearer_token(req.headers);
    if (!token) return api_fail(401, "Jeton manquant.");
    auto verification = verify_cloud_token(state, *token);
    if (!verification) return std::unexpected(std::move(verification).error());

    // Entries are gathered inside their own block so that the lease ends before the name requests
    // below; otherwise a slow cloud would keep a pooled connection busy.
    std::vector<read::LocalCommerceEntry> entries;
    {
        auto lease = state.pool->acquire_connection();
        for (const auto& id : verification->commerce_ids)
            if (auto entry = read::read_local_commerce_entry(*lease, id)) entries.push_back(std::move(*entry));
    }
    for (auto& entry : entries) {
        // With no cloud client, or when the fetch yields nothing, the name stays empty and the
        // commerce is still listed, with "nom" as "".
        if (!entry.name.empty() || !state.cloud) continue;
        if (auto name = fetch_commerce_name(*state.cloud, *token, entry.id)) entry.name = std::move(*name);
    }
    json list = json::array();
    for (const auto& entry : entries) {
        list.push_back(json{{"id", entry.id},
                            {"logo", entry.photo_path ? json(*entry.photo_path) : json(nullptr)},
                            {"nom", entry.name}});
    }
    return json_answer(json{{"commerces", std::move(list)}});
}

// The caller's cloud commerces that are deleted on this server.
ApiResult<Response> list_my_deleted_commerces(AppState& state, const Request& req) {
    auto token = bearer_token(req.headers);
    if (!token) return api_fail(401, "Jeton manquant.");
    auto verification = verify_cloud_token(state, *token);
    if (!verification) return std::unexpected(std::move(verification).error());

    json list = json::array();
    {
        auto lease = state.pool->acquire_connection();
        for (const auto& id : verification->commerce_ids) {
            auto row = read::query_commerce_name_deleted(*lease, id);
            // An id with no row here is skipped, so a commerce this server doesn't know is not
            // reported as deleted.
            if (row && row->deleted != 0) list.push_back(json{{"id", id}, {"nom", row->name}});
        }
    }
    return json_answer(json{{"commerces", std::move(list)}});
}

}  // namespace

}  // namespace tarveno

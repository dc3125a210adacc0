#include "server/routes/health.hpp"

#include <nlohmann/json.hpp>

#include "core/base/db.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "server/admin/guard.hpp"
#include "server/cloud/token.hpp"
#include "server/routes/guards.hpp"
#include "server/views/audit.hpp"

namespace tarveno {

std::vector<Route> health_routes() {
    return {
        // With a bearer token the health route checks it with the cloud.
        {.method = "GET",
         .path = "/api/sante",
         .handler = &health_status,
         .may_wait_on_cloud = &health_may_wait_on_cloud},
    };
}

namespace {

// A count that cannot be read shows as 0.
int64_t count_or_zero(const Result<std::optional<int64_t>>& count) {
    if (!count || !*count) return 0;
    return **count;
}

// Whether the caller is a platform administrator: a bearer token that the
// cloud accepts, whose e-mail the administrator lists hold. Any failure of
// the check only means "not an administrator".
bool caller_is_platform_admin(AppState& state, const Request& req) {
    auto token = bearer_token(req.headers);
    if (!token) return false;
    auto verified = verify_cloud_token(state, *token);
    if (!verified || !verified->email) return false;
    return admin::is_platform_admin(state, *verified->email);
}

}  // namespace

bool health_may_wait_on_cloud(AppState& state, const Request& req) {
    if (!state.cloud) return false;
    auto token = bearer_token(req.headers);
    return token && !token_in_cache(state, *token);
}

ApiResult<Response> health_status(AppState& state, const Request& req) {
    const bool cloud = state.cloud_facts.service_account;
    const bool admin = caller_is_platform_admin(state, req);

    nlohmann::json body = nlohmann::json::object();  // keys come out in byte order
    body["service"] = "tarveno-web-server";
    body["ok"] = true;
    body["materialise"] = cloud;
    body["cloud"] = cloud;
    body["multi_commerce"] = true;
    body["local"] = state.local;
    body["projet_cloud"] = cloud_project_ref(state.cloud_facts.base_url);
    if (state.local || admin) {
        int64_t unknown = 0, conflicts = 0;
        {
            ConnLease lease = state.pool->acquire_connection();
            // Both counts in one snapshot: one lock of the shared WAL index.
            db::ReadSnapshot snapshot(*lease);
            unknown = count_or_zero(read::count_all_unknown_sync_ops(*lease));
            conflicts = count_or_zero(read::count_all_open_conflicts(*lease));
        }
        body["cloud_configured"] = !state.cloud_facts.base_url.empty();
        body["supabase"] = state.local ? nlohmann::json(state.cloud_facts.base_url) : nlohmann::json(nullptr);
        body["sync_unknown"] = unknown;
        body["sync_conflicts"] = conflicts;
    }
    return Response::json(200, dump_json(body));
}

}  // namespace tarveno

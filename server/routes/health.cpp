#include "server/routes/health.hpp"

#include <nlohmann/json.hpp>

#include "core/base/db.hpp"
#include "core/base/json.hpp"
#include "server/cloud/token.hpp"
#include "server/routes/guards.hpp"
#include "core/base/text.hpp"

namespace tarveno {

namespace {

int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
    auto r = db::query_i64(conn, sql);
    if (!r || !*r) return 0;
    return **r;
}

// Whether the caller is a platform administrator: a bearer token that the
// cloud accepts, whose e-mail the administrator lists hold. Any failure of
// the check only means "not an administrator".
bool caller_is_platform_admin(AppState& state, const Request& req) {
    auto token = bearer_token(req.headers);
    if (!token) return false;
    auto verified = verify_cloud_token(state, *token);
    if (!verified || !verified->email) return false;
    return is_platform_admin(state, *verified->email);
}

}  // namespace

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
            unknown = count_or_zero(*lease, "SELECT COUNT(*) FROM sync_unknown_ops");
            conflicts = count_or_zero(*lease, "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'");
        }
        body["cloud_configured"] = !state.cloud_facts.base_url.empty();
        body["supabase"] = state.local ? nlohmann::json(state.cloud_facts.base_url) : nlohmann::json(nullptr);
        body["sync_unknown"] = unknown;
        body["sync_conflicts"] = conflicts;
    }
    return Response::json(200, dump_json(body));
}

}  // namespace tarveno

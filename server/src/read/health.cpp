#include "read/health.hpp"

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "json.hpp"
#include "text.hpp"

namespace tarveno {

namespace {

int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
    auto r = db::query_i64(conn, sql);
    if (!r || !*r) return 0;
    return **r;
}

// Whether the caller is a platform administrator. The cloud token check and
// the administrator list are not part of the server yet, so no caller is one:
// every call outside local mode gets the short answer.
bool caller_is_platform_admin(AppState& /*state*/, const Request& /*req*/) {
    return false;
}

}  // namespace

std::string cloud_project_ref(std::string_view url) {
    std::string trimmed = trim_unicode(url);
    std::string_view rest = trimmed;
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    return std::string(rest.substr(0, rest.find('.')));
}

Response health_status(AppState& state, const Request& req) {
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

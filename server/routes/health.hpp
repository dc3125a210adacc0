// server/routes/health.hpp
// GET /api/sante: the server is up, its cloud settings and its cloud project;
// local mode (and, once cloud tokens are checked, platform administrators)
// also get the cloud URL and the two synchronisation-trouble counters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/cloud/client.hpp"  // cloud_project_ref
#include "server/http/api_error.hpp"
#include "server/http/router.hpp"
#include "server/http/types.hpp"

namespace tarveno {

// The route of this module, for the route table.
std::vector<Route> health_routes();

[[nodiscard]] ApiResult<Response> health_status(AppState& state, const Request& req);
// The route runs on the blocking pool only for a bearer token that must be
// checked with the cloud (one that the token cache does not hold).
bool health_may_wait_on_cloud(AppState& state, const Request& req);

}  // namespace tarveno

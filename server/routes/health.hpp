// server/routes/health.hpp
// GET /api/sante: the server is up, its cloud settings and its cloud project;
// local mode (and, once cloud tokens are checked, platform administrators)
// also get the cloud URL and the two synchronisation-trouble counters.
#pragma once

#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/api_error.hpp"
#include "server/http/types.hpp"
#include "server/cloud/client.hpp"  // cloud_project_ref

namespace tarveno {

[[nodiscard]] ApiResult<Response> health_status(AppState& state, const Request& req);

}  // namespace tarveno

// server/routes/route_table.hpp
// The route table: every "/api" route with its method, pattern, body limit
// and handler. Adding a route is one line in build_router's table.
#pragma once

#include <vector>

#include "server/app_state.hpp"
#include "server/http/router.hpp"
#include "server/http/api_error.hpp"

namespace tarveno {

// Body limits of the routes that have their own.
inline constexpr size_t kRestoreBodyLimit = 268'436'480;    // 256 MiB and 1 KiB
inline constexpr size_t kAdminConfigBodyLimit = 6'291'456;  // 6 MiB

// Builds the router with the state attached. `extra` routes are appended
// after the table (tests use it to mount routes of their own).
Router build_router(AppState state, std::vector<Route> extra = {});

}  // namespace tarveno

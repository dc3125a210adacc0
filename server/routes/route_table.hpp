// server/routes/route_table.hpp
// The route table: mounts every route family ("/api" routes with their method,
// pattern, handler, body limit and blocking flag). Each family's table stands
// first in its file under server/routes/; adding a family is one line here.
#pragma once

#include <memory>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/router.hpp"
#include "server/http/api_error.hpp"

namespace tarveno {

// Body limits of the routes that have their own.
inline constexpr size_t kAdminConfigBodyLimit = 6'291'456;  // 6 MiB

// Builds the router with the shared state attached. `extra` routes are
// appended after the families (tests use it to mount routes of their own);
// one of a method and path of the families takes that route's place.
Router build_router(std::shared_ptr<AppState> state, std::vector<Route> extra = {});

}  // namespace tarveno

#include "server/routes/route_table.hpp"

#include "server/routes/auth.hpp"
#include "server/routes/commerce.hpp"
#include "server/routes/health.hpp"
#include "server/routes/local.hpp"
#include "server/routes/views.hpp"

namespace tarveno {

Router build_router(AppState state, std::vector<Route> extra) {
    // One line per route: method, pattern, handler, then the body limit and
    // `blocking` when the route needs them. Where a path has two methods, GET
    // comes first. The device layer wraps every route.
    std::vector<Route> routes = {
        // With a bearer token the health route checks it with the cloud.
        {"GET", "/api/sante", health_status, kDefaultBodyLimit, true},
    };
    for (auto& r : local_routes()) routes.push_back(std::move(r));
    for (auto& r : auth_routes()) routes.push_back(std::move(r));
    for (auto& r : commerce_routes()) routes.push_back(std::move(r));
    for (auto& r : view_routes()) routes.push_back(std::move(r));
    for (auto& r : extra) routes.push_back(std::move(r));
    return Router(std::move(state), std::move(routes));
}

}  // namespace tarveno

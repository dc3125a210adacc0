#include "server/routes/route_table.hpp"

#include "server/routes/admin.hpp"
#include "server/routes/auth.hpp"
#include "server/routes/cash.hpp"
#include "server/routes/catalogue.hpp"
#include "server/routes/commerce.hpp"
#include "server/routes/health.hpp"
#include "server/routes/local.hpp"
#include "server/routes/partners.hpp"
#include "server/routes/sales.hpp"
#include "server/routes/search.hpp"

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
    for (auto& r : search_routes()) routes.push_back(std::move(r));
    for (auto& r : catalogue_routes()) routes.push_back(std::move(r));
    for (auto& r : sales_routes()) routes.push_back(std::move(r));
    for (auto& r : partners_routes()) routes.push_back(std::move(r));
    for (auto& r : cash_routes()) routes.push_back(std::move(r));
    for (auto& r : admin_routes()) routes.push_back(std::move(r));
    for (auto& r : extra) routes.push_back(std::move(r));
    return Router(std::move(state), std::move(routes));
}

}  // namespace tarveno

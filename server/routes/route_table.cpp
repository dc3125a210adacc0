#include "server/routes/route_table.hpp"

#include <algorithm>

#include "server/routes/admin.hpp"
#include "server/routes/alerts.hpp"
#include "server/routes/auth.hpp"
#include "server/routes/cash.hpp"
#include "server/routes/catalogue.hpp"
#include "server/routes/commerce.hpp"
#include "server/routes/devices.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/health.hpp"
#include "server/routes/local.hpp"
#include "server/routes/members.hpp"
#include "server/routes/my_commerces.hpp"
#include "server/routes/partners.hpp"
#include "server/routes/quotes.hpp"
#include "server/routes/reports.hpp"
#include "server/routes/sales.hpp"
#include "server/routes/search.hpp"
#include "server/routes/sync.hpp"
#include "server/routes/workstations.hpp"

namespace tarveno {

Router build_router(std::shared_ptr<AppState> state, std::vector<Route> extra) {
    // One line per route family; each family's file begins with its table.
    // Where a path has two methods, GET comes first. The device layer wraps
    // every route.
    std::vector<Route> routes;
    auto mount = [&](std::vector<Route> family) {
        for (auto& r : family) routes.push_back(std::move(r));
    };
    mount(health_routes());
    mount(local_routes());
    mount(auth_routes());
    mount(commerce_routes());
    mount(my_commerces_routes());
    mount(search_routes());
    mount(catalogue_routes());
    mount(sales_routes());
    mount(quotes_routes());
    mount(partners_routes());
    mount(cash_routes());
    mount(sync_routes());
    mount(members_routes());
    mount(devices_routes());
    mount(workstations_routes());
    mount(admin_routes());
    mount(reports_routes());
    mount(alerts_routes());
    // An extra route of a path and method of the table takes that route's
    // place (a test serving an earlier version of one route).
    for (auto& r : extra) {
        auto same = std::find_if(routes.begin(), routes.end(),
                                 [&](const Route& t) { return t.method == r.method && t.path == r.path; });
        if (same != routes.end()) {
            *same = std::move(r);
        } else {
            routes.push_back(std::move(r));
        }
    }
    // A route that runs on the worker may still resolve a cloud caller, and
    // caller resolution may run the state's synchronisation cycle (push, pull
    // and apply) on demand: such a request is sent to the blocking pool. This
    // flag marks, for every route, the requests whose caller resolution may
    // run the cycle.
    for (auto& r : routes)
        if (!r.blocking && !r.may_wait_on_cloud) r.may_wait_on_cloud = &caller_may_wait_on_cloud;
    Router router(std::move(state), std::move(routes));
    // Bodies that need room in the budget are given it by who sends them.
    router.set_caller_naming(&name_caller_from_head);
    return router;
}

}  // namespace tarveno

// server/routes/reports.hpp
// Routes of the dashboard (/api/tableau-de-bord) and the reports (/api/rapports).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> reports_routes();

}  // namespace tarveno

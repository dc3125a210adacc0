// server/routes/alerts.hpp
// Routes of the alerts and their rules (/api/alertes).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> alerts_routes();

}  // namespace tarveno

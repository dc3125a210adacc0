// server/routes/sales.hpp
// Routes of sales (/api/ventes).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> sales_routes();

}  // namespace tarveno

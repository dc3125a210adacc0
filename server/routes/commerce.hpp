// server/routes/commerce.hpp
// Routes of the commerce profile, its settings and its audit journal.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> commerce_routes();

}  // namespace tarveno

// Routes of the commerce profile, its settings and its audit journal.
#pragma once

#include <vector>

#include "http/router.hpp"

namespace tarveno {

std::vector<Route> commerce_routes();

}  // namespace tarveno

// server/routes/search.hpp
// The global search route.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> search_routes();

}  // namespace tarveno

// server/routes/my_commerces.hpp
// Routes of a cloud caller's commerces: those it belongs to, and those
// deleted on this server.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> my_commerces_routes();

}  // namespace tarveno

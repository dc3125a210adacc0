// server/routes/admin.hpp
// Routes of the platform administration console (/api/admin) and the public
// editor information (/api/editeur/public).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> admin_routes();

}  // namespace tarveno

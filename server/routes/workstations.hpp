// server/routes/workstations.hpp
// Routes of the workstations of a commerce (/api/postes ...).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> workstations_routes();

}  // namespace tarveno

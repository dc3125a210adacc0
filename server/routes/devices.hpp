// server/routes/devices.hpp
// Routes of the connected devices of a commerce (/api/connexions ...).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> devices_routes();

}  // namespace tarveno

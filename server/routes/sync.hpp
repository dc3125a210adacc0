// server/routes/sync.hpp
// Routes of the synchronisation conflicts, the sync diagnostics and the relay's
// sync push.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> sync_routes();

}  // namespace tarveno

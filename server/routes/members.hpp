// server/routes/members.hpp
// Routes of the members of a commerce (/api/membres ...) and of a member's
// own PIN (/api/moi/pin).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> members_routes();

}  // namespace tarveno

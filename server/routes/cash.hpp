// server/routes/cash.hpp
// Routes of the cash register, treasury and expenses.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> cash_routes();

}  // namespace tarveno

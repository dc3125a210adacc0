// server/routes/partners.hpp
// Routes of customers, suppliers, customer credits and supplier debts.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> partners_routes();

}  // namespace tarveno

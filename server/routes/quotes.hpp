// server/routes/quotes.hpp
// Routes of quotes (/api/devis).
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> quotes_routes();

}  // namespace tarveno

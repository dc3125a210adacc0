// server/routes/catalogue.hpp
// Routes of the catalogue, stock, stock-taking sessions and entity photos.
#pragma once

#include <vector>

#include "server/http/router.hpp"

namespace tarveno {

std::vector<Route> catalogue_routes();

}  // namespace tarveno

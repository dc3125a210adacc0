// server/http/static_site.hpp
// The browser front end's static files, served for every path that no route
// matches; a path that names no file gets "index.html" with status 404.
#pragma once

#include <string>

#include "server/http/types.hpp"

namespace tarveno {

// True when the directory is named and exists as a directory.
bool web_dir_exists(const std::string& web_dir);

Response serve_static(const std::string& web_dir, const Request& req);

}  // namespace tarveno

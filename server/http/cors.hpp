// server/http/cors.hpp
// CORS in its four start-up modes: permissive (wildcards), development (the
// local Vite origins), configured origins, and same-origin (no origin).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/http/types.hpp"

namespace tarveno {

enum class CorsMode { Permissive, Development, Configured, SameOrigin };

struct CorsPolicy {
    CorsMode mode = CorsMode::SameOrigin;
    std::vector<std::string> origins;  // allowed origins (not used by the permissive mode)
};

// The choice of start-up: the policy and the console line it writes (empty
// for the configured mode). `wildcard` is set when an allowed origin is "*",
// which start-up refuses.
struct CorsChoice {
    CorsPolicy policy;
    std::string line;
    bool wildcard = false;
};
CorsChoice choose_cors(const ServerConfig& config, bool site_served);

// The six local development origins.
const std::vector<std::string>& dev_origins();

// Any OPTIONS request is a preflight: answered 200 with an empty body here.
std::optional<Response> cors_preflight(const CorsPolicy& policy, const Request& req);
// Adds the CORS headers of an ordinary request to its answer.
void cors_decorate(const CorsPolicy& policy, const Request& req, Response& res);

}  // namespace tarveno

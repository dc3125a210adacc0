/*
 * Turns the server settings into one CORS policy and a console line for start-up, then applies
 * that policy to requests. An OPTIONS request gets its whole answer here, while other answers are
 * decorated once they exist. Both paths take the allowed origin from the same helper, so a
 * preflight and the request that follows it agree.
 */
#include "server/http/cors.hpp"

#include <algorithm>

namespace tarveno {

namespace {

constexpr const char* kVary = "origin,access-control-request-method,access-control-request-headers";
constexpr const char* kMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr const char* kHeaders =
    "authorization,content-type,x-tarveno-client,x-commerce-id,x-tarveno-phrase,apikey";
constexpr const char* kExposed = "content-disposition";

bool valid_header_value(const std::string& v) {
    // The unsigned type matters: as a signed char, bytes from 128 up would be negative and refused
    // as control characters.
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

void add_allow_origin(const CorsPolicy& policy, const Request& req, Response& res) {
    if (policy.mode == CorsMode::Permissive) {
        res.headers.set("access-control-allow-origin", "*");
        return;
    }
    auto origin = req.headers.get("origin");
    // Without an Origin header, or with one outside the list, the allow header is left out, and a
    // browser then withholds the answer from a cross-origin page.
    if (!origin) return;
    if (std::find(policy.origins.begin(), policy.origins.end(), *origin) != policy.origins.end())
        res.headers.set("access-control-allow-origin", *origin);
}

}  // namespace

const std::vector<std::string>& dev_origins() {
    static const std::vector<std::string> list = {
        "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:5174",
        "http://127.0.0.1:5174", "http://localhost:1420", "http://127.0.0.1:1420",
    };
    return list;
}

CorsChoice choose_cors(const ServerConfig& config, bool site_served) {
    CorsChoice c;
    // Inside this branch config.cors_origins is not read at all; once site_served is true, that
    // list decides even with local or dev_open set.
    if ((config.local || config.dev_open) && !site_served) {
        if (config.allow_permissive_cors) {
            c.policy.mode = CorsMode::Permissive;
            c.line = "[ATTENTION] CORS PERMISSIF (opt-in) : à NE PAS utiliser avec des données réelles.";
        } else {
            c.policy.mode = CorsMode::Development;
            c.policy.origins = dev_origins();
            c.line =
                "[config] CORS dev restreint aux origines Vite locales (5173/5174/1420). Opt-in "
                "TARVENO_ALLOW_PERMISSIVE_CORS=YES_ACCEPT_RISK_OF_OPEN_DEV pour du permissif.";
        }
        return c;
    }
    for (const auto& origin : config.cors_origins) {
        // An entry holding a control character is dropped silently; if no entry remains, the mode
        // falls to SameOrigin.
        if (!valid_header_value(origin)) continue;
        if (origin == "*") c.wildcard = true;
        c.policy.origins.push_back(origin);
    }
    if (!c.policy.origins.empty()) {
        c.policy.mode = CorsMode::Configured;
    } else {
        c.policy.mode = CorsMode::SameOrigin;
        c.line =
            "[config] CORS restreint (same-origin) : aucune origine tierce autorisée. Définir "
            "TARVENO_CORS_ORIGINS "
            "si le web est sur un autre domaine.";
    }
    return c;
}

std::optional<Response> cors_preflight(const CorsPolicy& policy, const Request& req) {
    if (req.method != "OPTIONS") return std::nullopt;
    Response res = Response::empty(200);
    add_allow_origin(policy, req, res);
    res.headers.set("vary", kVary);
    bool any = policy.mode == CorsMode::Permissive;
    res.headers.set("access-control-allow-methods", any ? "*" : kMethods);
    res.headers.set("access-control-allow-headers", any ? "*" : kHeaders);
    return res;
}

void cors_decorate(const CorsPolicy& policy, const Request& req, Response& res) {
    add_allow_origin(policy, req, res);
    // Added rather than set, so that a vary value the handler already wrote stays beside this one.
    res.headers.add("vary", kVary);
    res.headers.set("access-control-expose-headers", policy.mode == CorsMode::Permissive ? "*" : kExposed);
}

}  // namespace tarveno

// server/http/security_headers.hpp
// The outermost layer: fixed security headers on every answer, HSTS for
// requests forwarded over https, the content-security policy when the
// static site is served.
#pragma once

#include <string>

#include "server/http/types.hpp"

namespace tarveno {

struct SecurityFacts {
    bool https = false;     // first x-forwarded-proto is exactly "https", any letter case
    bool api_path = false;  // path begins with "/api/"
};

SecurityFacts security_facts(const Request& req);
void apply_security_headers(Response& res, const SecurityFacts& facts, bool site_served);
const std::string& content_security_policy();

}  // namespace tarveno

/*
 * Reads two facts from a request, then stamps headers on its answer from them. The facts are a
 * plain copy, so the request isn't needed once the answer exists.
 */
#include "server/http/security_headers.hpp"

namespace tarveno {

SecurityFacts security_facts(const Request& req) {
    SecurityFacts f;
    // The whole value is compared: "HTTPS" counts, a proxy list such as "https, http" doesn't.
    if (auto proto = req.headers.get("x-forwarded-proto"); proto && is_visible_ascii(*proto))
        f.https = iequals_ascii(*proto, "https");
    f.api_path = req.path.size() >= 5 && req.path.starts_with("/api/");
    return f;
}

const std::string& content_security_policy() {
    // Built once, on the first call, and shared by reference across workers.
    static const std::string policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
        "blob:; "
        "font-src 'self' data:; connect-src 'self' https://*.supabase.co https://*.supabase.in; "
        "frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors "
        "'none'";
    return policy;
}

void apply_security_headers(Response& res, const SecurityFacts& facts, bool site_served) {
    // A route's own cache-control wins; otherwise API answers, errors included, are not stored.
    if (facts.api_path && !res.headers.has("cache-control")) res.headers.set("cache-control", "no-store");
    res.headers.set("x-content-type-options", "nosniff");
    res.headers.set("x-frame-options", "DENY");
    res.headers.set("referrer-policy", "no-referrer");
    res.headers.set("permissions-policy", "geolocation=(), microphone=(), payment=(), usb=(), camera=(self)");
    // 31536000 seconds is 365 days.
    if (facts.https) res.headers.set("strict-transport-security", "max-age=31536000; includeSubDomains");
    if (site_served) res.headers.set("content-security-policy", content_security_policy());
}

}  // namespace tarveno

#include "server/http/protection.hpp"

#include "core/base/log.hpp"

namespace tarveno {

namespace {
std::string_view trim_ascii_space(std::string_view v) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
}
}  // namespace

std::string client_ip(const Request& req) {
    if (auto xff = req.headers.get("x-forwarded-for"); xff && is_visible_ascii(*xff)) {
        std::string_view first = xff->substr(0, xff->find(','));
        first = trim_ascii_space(first);
        return first.empty() ? std::string("inconnu") : std::string(first);
    }
    if (auto real = req.headers.get("x-real-ip"); real && is_visible_ascii(*real)) {
        std::string_view v = trim_ascii_space(*real);
        return v.empty() ? std::string("inconnu") : std::string(v);
    }
    return "inconnu";
}

bool count_request(std::unordered_map<std::string, RateWindow>& windows, const std::string& key,
                   uint32_t limit, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds window_length) {
    auto aged = [&](const RateWindow& w) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - w.start) >= window_length;
    };
    std::erase_if(windows, [&](const auto& entry) { return aged(entry.second); });
    auto [it, inserted] = windows.try_emplace(key, RateWindow{now, 0});
    RateWindow& w = it->second;
    if (!aged(w)) {
        if (w.count < UINT32_MAX) ++w.count;
    } else {
        w.start = now;
        w.count = 1;
    }
    return w.count > limit;
}

std::chrono::milliseconds route_timeout(std::string_view path, const GuardLimits& limits) {
    if (path.starts_with("/api/local/sauvegarde") || path.starts_with("/api/local/restaurer"))
        return limits.long_timeout;
    return limits.normal_timeout;
}

bool rate_limited_path(std::string_view path) {
    return path.starts_with("/api/");
}

Response too_many_requests_answer() {
    Response r = Response::text(429, "Trop de requêtes — réessayez dans une minute.");
    r.headers.set("retry-after", "60");
    return r;
}

Response server_busy_answer() {
    Response r = Response::text(503, "Serveur momentanément saturé — réessayez dans quelques secondes.");
    r.headers.set("retry-after", "5");
    return r;
}

Response request_timeout_answer() {
    return Response::text(408, "La requête a pris trop de temps et a été abandonnée.");
}

void log_request_timeout(std::string_view path) {
    log_line("disponibilité", "délai dépassé sur " + std::string(path) + " — requête abandonnée.");
}

}  // namespace tarveno

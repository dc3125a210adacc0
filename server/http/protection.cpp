/*
 * Decides who a request counts for, whether that client is over its rate, how much body memory it
 * claims and how long it may run. The client key comes from forwarding headers or the peer address
 * and feeds the rate windows, the only state kept here, guarded by a mutex. The budget and
 * time-out rules are plain calculations that reserve nothing and start no timer; the caller acts
 * on their results.
 */
#include "server/http/protection.hpp"

#include <algorithm>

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

// The address of a "host:port" or "[v6]:port" peer text.
std::string_view peer_address(std::string_view peer) {
    if (peer.starts_with('[')) {
        size_t close = peer.find(']');
        return close == std::string_view::npos ? peer : peer.substr(0, close + 1);
    }
    size_t colon = peer.rfind(':');
    return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

// A key taken from a forwarding header and one taken from a connection live
// in spaces of their own: a header that names an address never counts under
// the key of the connections made from that address.
constexpr std::string_view kHeaderKeyPrefix = "h:";
constexpr std::string_view kConnectionKeyPrefix = "c:";

std::string header_key(std::string_view value) {
    return std::string(kHeaderKeyPrefix) + std::string(value);
}

}  // namespace

// Requests that name no client of their own count under the connection's
// address, so that one client's flood never locks out the others.
std::string connection_key(const Request& req) {
    return peer_key(req.peer);
}

std::string peer_key(std::string_view peer) {
    std::string_view address = peer_address(peer);
    return std::string(kConnectionKeyPrefix) + std::string(address.empty() ? "inconnu" : address);
}

std::string client_ip(const Request& req) {
    if (auto xff = req.headers.get("x-forwarded-for"); xff && is_visible_ascii(*xff)) {
        std::string_view first = xff->substr(0, xff->find(','));
        first = trim_ascii_space(first);
        // A blank first element goes straight to the connection key without trying x-real-ip; only
        // a missing or non-visible-ASCII x-forwarded-for leads there.
        return first.empty() ? connection_key(req) : header_key(first);
    }
    if (auto real = req.headers.get("x-real-ip"); real && is_visible_ascii(*real)) {
        std::string_view v = trim_ascii_space(*real);
        return v.empty() ? connection_key(req) : header_key(v);
    }
    return connection_key(req);
}

bool RateWindows::count(std::string_view key, uint32_t limit, std::chrono::steady_clock::time_point now,
                        std::chrono::seconds window_length) {
    auto aged = [&](const RateWindow& w) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - w.start) >= window_length;
    };
    // Cut before the lookup so that stored keys stay bounded; window() must cut the same way to
    // find them.
    const std::string k(key.substr(0, kMaxKeyBytes));
    std::lock_guard guard(lock_);
    // Windows open in time order: the ended ones are all at the front.
    while (!opened_.empty()) {
        auto oldest = windows_.find(opened_.front());
        if (!aged(oldest->second.window)) break;
        windows_.erase(oldest);
        opened_.pop_front();
    }
    auto it = windows_.find(k);
    if (it == windows_.end()) {
        if (windows_.size() >= kMaxWindows) {
            // The map entry goes first because the key passed to erase lives in the list node that
            // pop_front destroys. An evicted client starts again from 1.
            windows_.erase(opened_.front());
            opened_.pop_front();
        }
        opened_.push_back(k);
        it = windows_.emplace(k, Entry{RateWindow{now, 0}, std::prev(opened_.end())}).first;
    }
    RateWindow& w = it->second.window;
    // The sweep stops at the first live window, and `now` is read before the lock is taken, so an
    // ended window can still sit behind a live one.
    if (!aged(w)) {
        // Stops at the maximum, since wrapping to 0 would put the key back under its limit.
        if (w.count < UINT32_MAX) ++w.count;
    } else {
        // A window that ended opens again, now: it moves to the back.
        w.start = now;
        w.count = 1;
        // Splicing moves the node without copying it, so the stored `place` iterator stays valid.
        opened_.splice(opened_.end(), opened_, it->second.place);
    }
    // The count includes this request and refused ones: with a limit of 600, the 600th passes and
    // the 601st does not.
    return w.count > limit;
}

size_t RateWindows::size() {
    std::lock_guard guard(lock_);
    return windows_.size();
}

std::optional<RateWindow> RateWindows::window(std::string_view key) {
    std::lock_guard guard(lock_);
    auto it = windows_.find(std::string(key.substr(0, kMaxKeyBytes)));
    if (it == windows_.end()) return std::nullopt;
    return it->second.window;
}

uint64_t BodyBudgetRules::strangers_share(uint64_t total) {
    // At least 1, so that a total under 8 does not round down to an empty share.
    return std::max<uint64_t>(total / 8, 1);
}

uint64_t BodyBudgetRules::callers_share(uint64_t total) {
    return std::max<uint64_t>(total / 4, 1);
}

// With a total of 64 MiB the reserve is 8 MiB. A stranger's 10 MiB body claims 8 MiB, all from the
// strangers' share; a named caller's claims 10 MiB and leaves 8 free; a named 100 MiB body is cut
// to 56. A named 200 KiB body claims its own length and may use the reserve.
BodyBudgetRules::Claim BodyBudgetRules::claim(uint64_t length, uint64_t total, bool named) {
    if (length <= kFreeBodyBytes) return {};
    const uint64_t keep = total / 8;
    if (!named) {
        const uint64_t bytes = std::min(length, strangers_share(total));
        return {bytes, keep, bytes};
    }
    if (length <= kEverydayBodyBytes) return {std::min(length, total), 0, 0};
    return {std::min(length, total - keep), keep, 0};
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
    // Matches the default window length: after 60 seconds the window that refused the client has
    // ended.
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

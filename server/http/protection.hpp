// server/http/protection.hpp
// The protection layer's rules: client key, per-key rate windows, request
// time-outs and the layer's three plain-text answers. The waiting parts (the
// 64 request slots and the time-out itself) live in the connection loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http/types.hpp"

namespace tarveno {

struct RateWindow {
    std::chrono::steady_clock::time_point start{};
    uint32_t count = 0;
};

struct GuardLimits {
    uint32_t rate_limit = 600;
    std::chrono::seconds window{60};
    size_t slots = 64;
    std::chrono::milliseconds slot_wait{2000};
    std::chrono::milliseconds normal_timeout{30'000};
    std::chrono::milliseconds long_timeout{300'000};
};

// The rate windows of every client key, behind their own mutex.
struct RateWindows {
    std::mutex lock;
    std::unordered_map<std::string, RateWindow> windows;
};

// The client key: first element of x-forwarded-for, else x-real-ip, else
// "inconnu"; never the peer address.
std::string client_ip(const Request& req);

// Counts one request of `key` (the caller holds the windows' mutex); true
// when the key is over the limit. Windows 60 seconds old or more are removed first.
bool count_request(std::unordered_map<std::string, RateWindow>& windows, const std::string& key,
                   uint32_t limit, std::chrono::steady_clock::time_point now,
                   std::chrono::seconds window_length = std::chrono::seconds(60));

// 300 seconds on the backup and restore paths, 30 otherwise (or the limits' own values).
std::chrono::milliseconds route_timeout(std::string_view path, const GuardLimits& limits = GuardLimits{});

// True when the rate limit applies: outside local mode, paths under "/api/".
bool rate_limited_path(std::string_view path);

Response too_many_requests_answer();  // 429, retry-after 60
Response server_busy_answer();        // 503, retry-after 5
Response request_timeout_answer();    // 408
// Logs the "[disponibilité]" line of a request cut off by its time-out.
void log_request_timeout(std::string_view path);

}  // namespace tarveno

// server/http/protection.hpp
// The protection layer's rules: client key, per-key rate windows, request
// time-outs and the layer's three plain-text answers. The waiting parts (the
// 64 request slots and the time-out itself) live in the connection loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http/types.hpp"

namespace tarveno {

struct RateWindow {
    std::chrono::steady_clock::time_point start{};
    uint32_t count = 0;
};

inline constexpr uint64_t kDefaultBodyBudget = 64ull * 1024 * 1024;

// How the bytes of the request bodies held in memory are shared out. A body
// no longer than a request's head costs no more than a head, which every
// connection may hold anyway: it is read at once, outside the budget. Any
// other body is read only once its length (its route's limit when it
// announces none) fits in the budget; a body over kEverydayBodyBytes must
// also leave the reserve free, so that large bodies cannot keep the everyday
// ones (a sale of many lines) waiting. A body larger than the budget's share
// counts as the whole share.
//
// A request whose caller no check has named from its head (a stranger) takes
// its bytes from the strangers' share first, an eighth of the budget for all
// of them together, and then from the budget, always leaving the reserve
// free whatever its size: strangers can neither fill the budget nor take the
// room kept for everyday bodies. A named caller's bodies, waiting ones
// included, claim as his own while he holds none or stays within his share
// (callers_share); past it they claim as a stranger's, so that no caller
// fills the budget or its line.
struct BodyBudgetRules {
    static constexpr uint64_t kFreeBodyBytes = 16 * 1024;
    static constexpr uint64_t kEverydayBodyBytes = 256 * 1024;
    // The bytes that a body takes from the budget, those it must leave free
    // there, and those it takes from the strangers' share first.
    struct Claim {
        uint64_t bytes = 0;
        uint64_t keep = 0;
        uint64_t share = 0;
    };
    static Claim claim(uint64_t length, uint64_t total, bool named = true);
    // What one named caller's bodies may claim of a budget of `total` bytes
    // at once; his first body may claim more, and past it his bodies claim
    // as a stranger's.
    static uint64_t callers_share(uint64_t total);
    // The strangers' share of a budget of `total` bytes (never nothing).
    static uint64_t strangers_share(uint64_t total);
};

// What an open connection and an unfinished request cost in memory, for the
// bound of GuardLimits::connection_budget. A connection between requests
// holds its socket, its coroutine and a buffer of kIdleBufferBytes at most.
// A request whose head is coming holds besides its parser, kHeadStartBytes,
// and the buffer that reads its head as that buffer grows (within
// kReadBufferBytes); once its head is whole, until its body is read, it
// holds its full room, kRequestBytes at most: its head (parsed, and copied
// for the handler), the buffer, a body read outside the budget, and
// kRequestSlackBytes. A head whose body is one small piece from its end
// knows that room: its buffer, its head twice within the buffer's size,
// the body it announces twice (in the buffer as it grows, then parsed), and
// the slack (near_end_room).
struct ConnectionCosts {
    static constexpr uint64_t kIdleBufferBytes = 1024;
    static constexpr uint64_t kReadBufferBytes = 32 * 1024;
    static constexpr uint64_t kConnectionBytes = 6 * 1024;
    static constexpr uint64_t kHeadStartBytes = 1024;
    static constexpr uint64_t kHeadBytes = 16 * 1024;
    static constexpr uint64_t kRequestSlackBytes = 8 * 1024;
    static constexpr uint64_t kRequestBytes =
        kReadBufferBytes + 2 * kHeadBytes + BodyBudgetRules::kFreeBodyBytes + kRequestSlackBytes;

    // The full room of a whole head whose body, `length` bytes, is one
    // small piece from its end, read through a buffer of `buffer_capacity`
    // bytes.
    static constexpr uint64_t near_end_room(uint64_t buffer_capacity, uint64_t length) {
        const uint64_t room = 3 * buffer_capacity + 2 * length + kRequestSlackBytes;
        return room < kRequestBytes ? room : kRequestBytes;
    }
};

inline constexpr uint64_t kDefaultConnectionBudget = 48ull * 1024 * 1024;

struct GuardLimits {
    uint32_t rate_limit = 600;
    std::chrono::seconds window{60};
    size_t slots = 64;
    std::chrono::milliseconds slot_wait{2000};
    std::chrono::milliseconds normal_timeout{30'000};
    std::chrono::milliseconds long_timeout{300'000};
    // Bytes of request bodies that the server holds at once (see BodyBudgetRules).
    uint64_t body_budget = kDefaultBodyBudget;
    // How long a body waiting for room in the budget lets later, smaller
    // ones go first; past it, bodies are given room in their order of arrival.
    std::chrono::milliseconds budget_overtake{5'000};
    // Bytes that open connections and their unfinished requests hold at once
    // (see ConnectionCosts); when a new connection or a request's growth does
    // not fit, room is made from what makes no progress first, or the
    // newcomer goes (see ConnectionLedger).
    uint64_t connection_budget = kDefaultConnectionBudget;
    // A request's head must be whole within this time of its first byte.
    std::chrono::milliseconds head_timeout{20'000};
};

// The rate windows of every client key, behind their own mutex. A flood of
// new keys costs bounded room and time: windows are kept in the order they
// opened, those that have ended are dropped from the front as time goes, and
// when the map is full the oldest window makes room for the new one. A key
// longer than kMaxKeyBytes is counted under its first kMaxKeyBytes bytes.
class RateWindows {
  public:
    static constexpr size_t kMaxWindows = 4096;
    static constexpr size_t kMaxKeyBytes = 64;

    // Counts one request of `key` at `now`; true when the key is over the
    // limit of its window.
    bool count(std::string_view key, uint32_t limit, std::chrono::steady_clock::time_point now,
               std::chrono::seconds window_length = std::chrono::seconds(60));
    size_t size();
    // The window of a key (tests).
    std::optional<RateWindow> window(std::string_view key);

  private:
    struct Entry {
        RateWindow window;
        std::list<std::string>::iterator place;  // in opened_
    };
    std::mutex lock_;
    std::unordered_map<std::string, Entry> windows_;
    std::list<std::string> opened_;  // keys in the order their windows opened, oldest first
};

// The client key: "h:" and the first element of x-forwarded-for, else of
// x-real-ip; else "c:" and the address of the connection (its port left
// out), or "c:inconnu". The two prefixes keep the keys that a header names
// apart from the keys of connections.
std::string client_ip(const Request& req);
// The key of the request's connection alone ("c:" and its address), whatever
// its headers say.
std::string connection_key(const Request& req);
// The same key from a connection's peer text ("host:port").
std::string peer_key(std::string_view peer);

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

// tests/support/raw_flood.hpp
// Many hostile connections held open by one thread on 127.0.0.1: each sends
// its opening bytes (a head, part of a body, pipelined requests) and then
// either waits silently until the server closes or answers it, or resets the
// connection mid-way; either way it is opened again at once, until the flood
// stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarveno::testing {

struct FloodOpening {
    std::string bytes;     // sent as soon as the connection opens (nothing: a silent connection)
    bool reset = false;    // reset the connection a moment after sending, then open it again
    std::string source{};  // the loopback address it comes from ("127.1.0.7"), else the usual one
    // Once the server ends it, how long before it is opened again (none: at once).
    std::chrono::milliseconds reopen_after{0};
};

// Silent connections from `count` loopback addresses of their own
// (127.1.0.0 onwards): each connects and sends nothing.
std::vector<FloodOpening> silent_from_many_addresses(size_t count);

class RawFlood {
  public:
    // Connection i sends openings[i % openings.size()].
    RawFlood(uint16_t port, size_t connections, std::vector<FloodOpening> openings);
    ~RawFlood();
    RawFlood(const RawFlood&) = delete;
    RawFlood& operator=(const RawFlood&) = delete;
    void start();
    // Closes every connection; idempotent.
    void stop();
    // Connections opened so far, the first ones included.
    size_t opened() const { return opened_.load(); }
    // Connections that the server refused, closed or answered.
    size_t ended_by_server() const { return ended_.load(); }

  private:
    void run();
    uint16_t port_;
    size_t connections_;
    std::vector<FloodOpening> openings_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> opened_{0};
    std::atomic<size_t> ended_{0};
    std::thread thread_;
};

// Raises the soft limit of open descriptors of this process to its hard
// limit, for tests that open many connections.
void raise_descriptor_limit();

}  // namespace tarveno::testing

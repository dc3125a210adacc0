// server/http/server.hpp
// The HTTP listener and its connections. Each connection is one coroutine,
// on the worker that accepted it, that reads a request (header first, counted
// by the rate limit; a request that no route takes is answered from it; the
// caller is checked by its route, or named for the body budget; then the body
// within its route's limit once it fits in the budget of body bytes that all
// connections share), runs the layers and writes the answer, keeping the
// connection alive as HTTP/1.1 expects. What connections and their unfinished
// requests hold is counted against a bound of its own. The toolkit stays
// inside this module's .cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/http/cors.hpp"
#include "server/http/protection.hpp"
#include "server/http/router.hpp"

namespace tarveno {

class Runtime;

// The layers around the router, as start-up assembles them.
struct StackOptions {
    bool local = false;        // no rate limit in local mode
    bool site_served = false;  // static site as the fallback of unmatched paths
    std::string web_dir;
    CorsPolicy cors;
    GuardLimits limits;
};

class HttpServer {
  public:
    // Resolves `host` with `port` and binds the first address that accepts;
    // the connections are spread over the runtime's workers.
    // The error is the start-up text "liaison de <host>:<port> impossible : <error>"
    // or "adresse liée illisible : <error>".
    static std::expected<std::unique_ptr<HttpServer>, std::string> bind(Runtime& runtime,
                                                                        const std::string& host,
                                                                        uint16_t port, Router router,
                                                                        StackOptions options);
    ~HttpServer();

    // The bound address, "127.0.0.1:8787" ("[::1]:8787" for IPv6).
    const std::string& local_address() const;
    uint16_t port() const;

    // Spawns the serve task on the runtime: it accepts connections until the
    // listener is closed.
    void start();
    // Closes the listener (connections in progress finish on their own).
    void stop();
    // Requests waiting for one of the request slots right now.
    size_t slot_waiters() const;
    // Bytes of the body budget taken by requests right now.
    uint64_t body_bytes_held() const;

  private:
    struct Impl;
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarveno

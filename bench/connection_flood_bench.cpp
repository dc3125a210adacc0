// Connections against the server's memory. The server program runs in web
// mode over the tests' fake cloud; 15,000 connections (or as many as the
// descriptors allow: the limit is raised to its hard bound, for the server
// too) each send a head padded to 15 KiB and all but the last byte of a
// 16 KiB body, and hold on: to a path outside "/api/" (no route takes it,
// the rate limit does not count it), and to POST /api/ventes, each
// connection naming a forwarded address of its own so that the rate limit
// counts each apart. Meanwhile: the growth
// of the server's peak resident size (VmHWM less the resident size before),
// how many connections were opened and how many the server still held at
// the end, the health route's status, and a sale of a signed-in member (a
// cloud token): its status and time.
//
// Run from a Release build: build/bench/bench/connection_flood_bench. With
// CONNECTION_FLOOD_BENCH_SERVER naming another server program (the build
// before a change), that program is measured too, in the same run, beside
// ours.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_program.hpp"
#include "bench/support/web_shop.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarveno::bench;

constexpr size_t kConnections = 15'000;
constexpr size_t kHeadBytes = 15 * 1024;
constexpr size_t kBodyBytes = 16 * 1024;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "connection_flood_bench: %s\n", what);
        std::abort();
    }
}

// A stranger's connection: its padded head, then all but the last byte of
// its body.
struct Stranger {
    size_t index = 0;
    int fd = -1;
    size_t sent = 0;
    bool closed = false;
};

// Where the strangers send: a path outside "/api/", or the sale route with
// a forwarded address for each connection (all of the same length, so that
// every request has the same size).
enum class Target { outside_api, sales_route };

// The `i`-th stranger's request: its padded head and all but the last byte
// of its body.
std::string stranger_request(Target target, size_t i) {
    std::string head = target == Target::outside_api ? "POST /boutique/produits HTTP/1.1\r\n"
                                                     : "POST /api/ventes HTTP/1.1\r\n";
    head += "Host: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n";
    if (target == Target::sales_route) {
        char forwarded[64];
        std::snprintf(forwarded, sizeof forwarded, "X-Forwarded-For: 10.%03zu.%03zu.%03zu\r\n", (i >> 16) & 255,
                      (i >> 8) & 255, i & 255);
        head += forwarded;
    }
    head += "X-Rembourrage: ";
    head += std::string(kHeadBytes - head.size() - 4, 'x') + "\r\n\r\n";
    return head + std::string(kBodyBytes - 1, '0');
}

// Raises the descriptor limit to its hard bound (the server program
// started afterwards inherits it); the number of connections that fit.
size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    const size_t room = limit.rlim_cur > 200 ? static_cast<size_t>(limit.rlim_cur) - 200 : 0;
    return std::min(kConnections, room);
}

// Opens the connections one after the other, each sending what the server
// takes of its request without waiting, then goes on sending until every one
// has sent all it means to or was cut off, or nothing moved for five seconds.
std::vector<Stranger> flood(uint16_t port, size_t count, Target target) {
    const size_t size = stranger_request(target, 0).size();
    std::vector<Stranger> strangers;
    strangers.reserve(count);
    auto push = [&](Stranger& s) {
        if (s.closed || s.sent == size) return false;
        const std::string request = stranger_request(target, s.index);
        ssize_t n = ::send(s.fd, request.data() + s.sent, request.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.sent += static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) s.closed = true;
        return false;
    };
    for (size_t i = 0; i < count; ++i) {
        Stranger s;
        s.index = i;
        s.fd = try_connect(port);
        if (s.fd < 0) continue;
        push(s);
        strangers.push_back(s);
    }
    auto last_move = Clock::now();
    while (Clock::now() - last_move < std::chrono::seconds(5)) {
        bool pending = false;
        for (Stranger& s : strangers) {
            if (s.closed || s.sent == size) continue;
            pending = true;
            if (push(s)) last_move = Clock::now();
        }
        if (!pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return strangers;
}

// The connections that the server still holds open (no end of stream yet).
size_t still_open(const std::vector<Stranger>& strangers) {
    size_t open = 0;
    char sink[4096];
    for (const Stranger& s : strangers) {
        bool ended = s.closed;
        while (!ended) {
            ssize_t n = ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        open += !ended;
    }
    return open;
}

void run_flood(benchmark::State& state, const char* program, Target target) {
    const size_t count = raise_descriptor_limit();
    tarveno::testing::FakeCloud cloud;
    const std::string user = cloud.add_user(kShopOwnerEmail, "motdepasse");
    cloud.add_member("COM-1", user);
    const std::string token = cloud.issue_access_token(user);
    const std::string dir = tarveno::bench::bench_temp_dir("connection-flood");
    const std::string db = dir + "/bench.db";
    prepare_web_shop(db);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(
            program, db, dir,
            web_mode_env(cloud, "COM-1"));
        // A first sale, so that the member's token is known before the flood.
        check(ask(server.port(), "POST", "/api/ventes", kShopSale, token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::vector<Stranger> strangers = flood(server.port(), count, target);
        const auto [health, health_ms] = ask(server.port(), "GET", "/api/sante", "", "");
        const auto [sale, sale_ms] = ask(server.port(), "POST", "/api/ventes", kShopSale, token);
        const double peak = memory_mib(server.pid(), "VmHWM");
        const size_t held = still_open(strangers);
        for (Stranger& s : strangers) ::close(s.fd);
        state.counters["connections_tried"] = static_cast<double>(count);
        state.counters["connections_opened"] = static_cast<double>(strangers.size());
        state.counters["connections_held_at_end"] = static_cast<double>(held);
        state.counters["rss_before_mib"] = before;
        state.counters["peak_rss_mib"] = peak;
        state.counters["rss_growth_mib"] = peak - before;
        state.counters["health_status"] = health;
        state.counters["health_ms"] = health_ms;
        state.counters["sale_status"] = sale;
        state.counters["sale_ms"] = sale_ms;
    }
    std::filesystem::remove_all(dir);
}

void BM_ConnectionFlood(benchmark::State& state, Target target) {
    run_flood(state, TARVENO_SERVER_BIN, target);
}
BENCHMARK_CAPTURE(BM_ConnectionFlood, outside_api, Target::outside_api)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionFlood, sales_route, Target::sales_route)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConnectionFloodOther(benchmark::State& state, Target target) {
    const char* other = std::getenv("CONNECTION_FLOOD_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("CONNECTION_FLOOD_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
        return;
    }
    run_flood(state, other, target);
}
BENCHMARK_CAPTURE(BM_ConnectionFloodOther, outside_api, Target::outside_api)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionFloodOther, sales_route, Target::sales_route)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

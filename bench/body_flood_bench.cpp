// Strangers' request bodies against the server's memory. The server program
// runs in web mode over the tests' fake cloud; 100 connections send all but
// the last byte of an 8 MiB body to POST /api/sync/push and 200 more all but
// the last byte of 2 MiB to POST /api/ventes, nobody signed in. While they
// hold on: the growth of the server's peak resident size (VmHWM less the
// resident size before the flood), what the strangers could send, the health
// route's status, and a sale of a signed-in member (a cloud token): its
// status and time.
//
// Run from a Release build: build/bench/bench/body_flood_bench. With
// BODY_FLOOD_BENCH_SERVER naming another server program (the build before a
// change), that program is measured too, in the same run, beside ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr size_t kPushBodies = 100;
constexpr size_t kPushBytes = 8u * 1024 * 1024;
constexpr size_t kSaleBodies = 200;
constexpr size_t kSaleBytes = 2u * 1024 * 1024;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "body_flood_bench: %s\n", what);
        std::abort();
    }
}

int connect_to(uint16_t port) {
    int fd = try_connect(port);
    check(fd >= 0, "connect");
    return fd;
}

// A stranger's connection: its head, then all but the last byte of its body.
struct Stranger {
    int fd = -1;
    std::string head;
    size_t total = 0;  // bytes to send: the head and the body but its last byte
    size_t sent = 0;
    bool closed = false;
};

// Sends what the server takes, without blocking, until every stranger has
// sent all it means to or was cut off, or nothing moved for five seconds.
void flood(std::vector<Stranger>& strangers) {
    static const std::string zeros(256 * 1024, '0');
    auto last_move = Clock::now();
    while (Clock::now() - last_move < std::chrono::seconds(5)) {
        bool pending = false;
        for (Stranger& s : strangers) {
            if (s.closed || s.sent == s.total) continue;
            pending = true;
            const char* from;
            size_t size;
            if (s.sent < s.head.size()) {
                from = s.head.data() + s.sent;
                size = s.head.size() - s.sent;
            } else {
                from = zeros.data();
                size = std::min(zeros.size(), s.total - s.sent);
            }
            ssize_t n = ::send(s.fd, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                s.sent += static_cast<size_t>(n);
                last_move = Clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                s.closed = true;
            }
        }
        if (!pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<Stranger> open_strangers(uint16_t port) {
    std::vector<Stranger> out;
    auto add = [&](size_t count, const std::string& target, size_t bytes) {
        for (size_t i = 0; i < count; ++i) {
            Stranger s;
            s.fd = connect_to(port);
            s.head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
            s.total = s.head.size() + bytes - 1;
            out.push_back(std::move(s));
        }
    };
    add(kPushBodies, "/api/sync/push", kPushBytes);
    add(kSaleBodies, "/api/ventes", kSaleBytes);
    return out;
}

void run_flood(benchmark::State& state, const char* program) {
    tarveno::testing::FakeCloud cloud;
    const std::string user = cloud.add_user(kShopOwnerEmail, "motdepasse");
    cloud.add_member("COM-1", user);
    const std::string token = cloud.issue_access_token(user);
    const std::string dir = tarveno::bench::bench_temp_dir("body-flood");
    const std::string db = dir + "/bench.db";
    prepare_web_shop(db);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(
            program, db, dir,
            web_mode_env(cloud, "COM-1"));
        // A first sale, so that the member's token is known before the flood.
        check(ask(server.port(), "POST", "/api/ventes", kShopSale, token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::vector<Stranger> strangers = open_strangers(server.port());
        flood(strangers);
        size_t holding = 0;
        size_t sent = 0;
        for (const Stranger& s : strangers) {
            holding += !s.closed;
            sent += s.sent;
        }
        const auto [health, health_ms] = ask(server.port(), "GET", "/api/sante", "", "");
        const auto [sale, sale_ms] = ask(server.port(), "POST", "/api/ventes", kShopSale, token);
        const double peak = memory_mib(server.pid(), "VmHWM");
        for (Stranger& s : strangers) ::close(s.fd);
        state.counters["rss_before_mib"] = before;
        state.counters["peak_rss_mib"] = peak;
        state.counters["rss_growth_mib"] = peak - before;
        state.counters["strangers_holding"] = static_cast<double>(holding);
        state.counters["strangers_sent_mib"] = static_cast<double>(sent) / (1024.0 * 1024.0);
        state.counters["health_status"] = health;
        state.counters["health_ms"] = health_ms;
        state.counters["sale_status"] = sale;
        state.counters["sale_ms"] = sale_ms;
    }
    std::filesystem::remove_all(dir);
}

void BM_BodyFlood(benchmark::State& state) {
    run_flood(state, TARVENO_SERVER_BIN);
}
BENCHMARK(BM_BodyFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BodyFloodOther(benchmark::State& state) {
    const char* other = std::getenv("BODY_FLOOD_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("BODY_FLOOD_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
        return;
    }
    run_flood(state, other);
}
BENCHMARK(BM_BodyFloodOther)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

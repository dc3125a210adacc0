// Connections against the server's memory. The server program runs in web
// mode over the tests' fake cloud; 15,000 connections (or as many as the
// descriptors allow: the limit is raised to its hard bound, for the server
// too) each send a head padded to 15 KiB and all but the last byte of a
// 16 KiB body to a path outside "/api/", and hold on. Meanwhile: the growth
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
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_program.hpp"
#include "core/auth/credentials.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kConnections = 15'000;
constexpr size_t kHeadBytes = 15 * 1024;
constexpr size_t kBodyBytes = 16 * 1024;
const std::string kEmail = "awa@boutique.test";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "connection_flood_bench: %s\n", what);
        std::abort();
    }
}

// One commerce with its owner (the cloud user's e-mail), an open cash
// session and a product.
void prepare_database(const std::string& path) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open");
    check(tarveno::run_core_migrations(**conn).has_value(), "migrations");
    std::string sql =
        "INSERT INTO commerces (id, name, currency, created_at) VALUES "
        "('COM-1','Boutique','GNF','2026-01-01T00:00:00+00:00');"
        "INSERT INTO accounts (id, name, email) VALUES ('USR-O','Awa','" + kEmail + "');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
        "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2026-01-01T00:00:00+00:00',1);"
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
        "VALUES ('CS-1','COM-1','CAI-1','USR-O','open','2026-01-01T00:00:00+00:00');"
        "INSERT INTO products (id, commerce_id, code, name, stock, price) "
        "VALUES ('P-1','COM-1','C1','Produit',1e12,100);";
    check((*conn)->exec(sql).has_value(), "fixtures");
}

const std::string kSale =
    R"({"items":[{"product_id":"P-1","product_code":"C1","product_name":"Produit","qty":2,"unit_price":150}],)"
    R"("payments":[{"mode_label":"Espèces","amount":300}],"discount":0})";

// A connection to the server, or -1 when none could be made.
int try_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_to(uint16_t port) {
    int fd = try_connect(port);
    check(fd >= 0, "connect");
    return fd;
}

// One request on a fresh connection, waiting up to 60 s: the status (0 when
// none came) and the time it took.
std::pair<int, double> ask(uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body, const std::string& token) {
    const auto start = Clock::now();
    int fd = connect_to(port);
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    char head[64] = {};
    ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
    ::close(fd);
    const int status = n > 12 ? std::atoi(head + 9) : 0;
    return {status, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

// A stranger's connection: its padded head, then all but the last byte of
// its body.
struct Stranger {
    int fd = -1;
    size_t sent = 0;
    bool closed = false;
};

std::string stranger_request() {
    std::string head = "POST /boutique/produits HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                       "Content-Length: " + std::to_string(kBodyBytes) + "\r\nX-Rembourrage: ";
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
std::vector<Stranger> flood(uint16_t port, size_t count) {
    const std::string request = stranger_request();
    std::vector<Stranger> strangers;
    strangers.reserve(count);
    auto push = [&](Stranger& s) {
        if (s.closed || s.sent == request.size()) return false;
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
        s.fd = try_connect(port);
        if (s.fd < 0) continue;
        push(s);
        strangers.push_back(s);
    }
    auto last_move = Clock::now();
    while (Clock::now() - last_move < std::chrono::seconds(5)) {
        bool pending = false;
        for (Stranger& s : strangers) {
            if (s.closed || s.sent == request.size()) continue;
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

// "VmRSS" or "VmHWM" of the process, in MiB.
double memory_mib(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
    return 0;
}

void run_flood(benchmark::State& state, const char* program) {
    const size_t count = raise_descriptor_limit();
    tarveno::testing::FakeCloud cloud;
    const std::string user = cloud.add_user(kEmail, "motdepasse");
    cloud.add_member("COM-1", user);
    const std::string token = cloud.issue_access_token(user);
    const std::string dir = tarveno::bench::bench_temp_dir("connection-flood");
    const std::string db = dir + "/bench.db";
    prepare_database(db);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(
            program, db, dir,
            std::vector<std::string>{"TARVENO_BIND=127.0.0.1", "TARVENO_COMMERCE_ID=COM-1", "TARVENO_POLL_SECS=3600",
                                     "SUPABASE_URL=" + cloud.url(),
                                     "SUPABASE_ANON_KEY=" + std::string(cloud.kAnonKey),
                                     "SUPABASE_SERVICE_ROLE_KEY=" + std::string(cloud.kServiceKey)});
        // A first sale, so that the member's token is known before the flood.
        check(ask(server.port(), "POST", "/api/ventes", kSale, token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::vector<Stranger> strangers = flood(server.port(), count);
        const auto [health, health_ms] = ask(server.port(), "GET", "/api/sante", "", "");
        const auto [sale, sale_ms] = ask(server.port(), "POST", "/api/ventes", kSale, token);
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

void BM_ConnectionFlood(benchmark::State& state) {
    run_flood(state, TARVENO_SERVER_BIN);
}
BENCHMARK(BM_ConnectionFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConnectionFloodOther(benchmark::State& state) {
    const char* other = std::getenv("CONNECTION_FLOOD_BENCH_SERVER");
    if (!other) {
        state.SkipWithError("CONNECTION_FLOOD_BENCH_SERVER names no other server program");
        for (auto _ : state) {
        }
        return;
    }
    run_flood(state, other);
}
BENCHMARK(BM_ConnectionFloodOther)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

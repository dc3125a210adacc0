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

constexpr size_t kPushBodies = 100;
constexpr size_t kPushBytes = 8u * 1024 * 1024;
constexpr size_t kSaleBodies = 200;
constexpr size_t kSaleBytes = 2u * 1024 * 1024;
const std::string kEmail = "awa@boutique.test";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "body_flood_bench: %s\n", what);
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

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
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
    tarveno::testing::FakeCloud cloud;
    const std::string user = cloud.add_user(kEmail, "motdepasse");
    cloud.add_member("COM-1", user);
    const std::string token = cloud.issue_access_token(user);
    const std::string dir = tarveno::bench::bench_temp_dir("body-flood");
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
        std::vector<Stranger> strangers = open_strangers(server.port());
        flood(strangers);
        size_t holding = 0;
        size_t sent = 0;
        for (const Stranger& s : strangers) {
            holding += !s.closed;
            sent += s.sent;
        }
        const auto [health, health_ms] = ask(server.port(), "GET", "/api/sante", "", "");
        const auto [sale, sale_ms] = ask(server.port(), "POST", "/api/ventes", kSale, token);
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

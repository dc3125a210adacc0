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
// BM_TillsBesideSilentFlood: a shop's 30 tills, behind one address, each on
// a connection it keeps, send a sale (its body 30 ms after its head) or a
// catalogue read about once a second, signed in with one cloud account
// (`one_account`) or an account each (`account_each`), while connections
// that send nothing come from as many loopback addresses of their own and
// are opened again as the server drops them (or, `burst`, opened all at
// once and held). Beside them, a sale on a new connection every 200 ms and
// the health route every 100 ms. Every request has 5 s to be answered: the
// requests left without an answer (`*_unanswered`), those refused (`*_4xx`)
// or answered 5xx (`*_5xx`), the slowest answer (`*_worst_ms`), the connections opened by
// the flood and the server's peak resident growth. TILLS_FLOOD_CONNECTIONS
// (10,000; 15,000 for the burst), TILLS_FLOOD_SECONDS (24),
// TILLS_FLOOD_BUDGET_MB (the server's TARVENO_CONNECTION_BUDGET_MB, its
// default when unset) and TILLS_FLOOD_FILE_LIMIT (the server's hard and soft
// limit of descriptors, its own when unset) set the run.
//
// BM_TillsBesideOneByteFlood: the same tills (one account) beside 700
// connections that send one byte and then nothing (opened again as the
// server ends them) and 300 that send one byte, wait 20 ms, close and open
// again, each connection from the next of thousands of loopback addresses.
// A till that finds its kept connection ended while it waited (as a browser
// sees before it reuses one) opens another (`kept_closed_idle`); one whose
// kept connection ends under a request already sent
// (`kept_closed_under_request`) sends it again once on a new connection, as
// a browser does, and a request that fails even then is lost (`till_lost`);
// `pieces` sends each sale's body in four pieces 10 ms apart. The health
// route is asked every 250 ms on a kept connection and on new ones
// (`health_kept_*`, `health_new_*`). ONE_BYTE_SILENT (700),
// ONE_BYTE_CHURNING (300), TILLS_FLOOD_SECONDS, TILLS_FLOOD_BUDGET_MB and
// TILLS_FLOOD_FILE_LIMIT set the run; ONE_BYTE_TRICKLE=1 makes the held
// connections send a byte of their head every 0.5 to 2 s, and
// ONE_BYTE_NEW_CONNECTIONS=1 has the tills ask for each request on a new
// connection (`Connection: close`), each a stranger's until its head is read.
//
// BM_OwnerBesideHeadChurn: 40 strangers open 3,000 connections a second
// between them, each from the next of many loopback addresses, each sending
// only the first line of a head and keeping its last 15 open (about 600
// unfinished heads at any time), while the owner (a cloud token already
// verified) sends POST /api/parametres with a 10 KiB body 0.3 s after its
// head, on a new connection every 0.8 s: his requests, those answered
// (`owner_answered`, any status; `owner_2xx`), those whose connection ended
// under them (`owner_cut`), his slowest answer, and the server's processor
// time meanwhile (`server_cpu_s`). HEAD_CHURN_SECONDS (25),
// HEAD_CHURN_RATE (3000), HEAD_CHURN_STRANGERS (40), TILLS_FLOOD_BUDGET_MB
// and TILLS_FLOOD_FILE_LIMIT set the run.
//
// BM_TillsBesideFastTrickledHeads and BM_TillsBesideTrickledBodies: the
// tills beside heads trickled a byte every 1 to 1.5 ms, their own heads whole
// or in two pieces 20 ms apart, and beside bodies trickled a byte every 150
// to 200 ms (see run_trickled). TILL_WRITE_AFTER_MS has the tills on new
// connections write each request that long after they connect.
//
// BM_TillsBesideLineFlood: the tills (one account) beside LINE_FLOOD_CONNECTIONS
// (12,000) connections from many loopback addresses, each sending one request
// line ("GET /api/sante HTTP/1.1") and then nothing, opened again as the
// server ends them; the tills keep their connections (`kept`) or open one
// per request (`new_connections`, writing TILL_WRITE_AFTER_MS after they
// connect), the health route every 250 ms on a kept connection and on new
// ones; each till's answers give their p99 and slowest (`till_p99_ms`,
// `till_worst_ms`), and the kernel's count of connections that the
// listener's queue refused during the run (`listen_overflows`, from
// TcpExtListenOverflows in /proc/net/netstat: the whole machine's).
//
// BM_TillsBesideAccountsKeepingConnections: the tills, the tills of other
// accounts and the health route, each on a new connection per request,
// beside accounts that each keep hundreds of connections answered once with
// their token (see run_accounts_keeping).
//
// BM_TillsBesideReconnectingBodies: the tills on new connections (heads
// split or whole) and strangers' sign-ins whose body comes 50 ms after the
// head, beside 2,000 connections that trickle a body and reconnect as soon
// as the server ends them (see run_reconnecting_bodies).
//
// BM_TillsBesideSlowAccounts: the tills on kept connections beside other
// shops' accounts, each holding 32 sale requests whose body comes a byte a
// second, and 2,000 strangers' connections that trickle a body and
// reconnect (see run_slow_accounts).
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

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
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

// The shop of a run, in a database that `program` itself brought to its
// schema (started once in local mode on the empty file), so that an earlier
// build runs on a file of its own version.
void prepare_shop_for(const char* program, const std::string& db, const std::string& dir) {
    if (std::string_view(program) == TARVENO_SERVER_BIN) {
        prepare_web_shop(db);
        return;
    }
    {
        tarveno::bench::ServerProgram migrate(program, db, dir, std::vector<std::string>{"TARVENO_LOCAL=1"});
    }
    prepare_web_shop(db, true);
}

// The server program that CONNECTION_FLOOD_BENCH_SERVER names, measured
// beside ours; without one, the case is skipped.
const char* other_server(benchmark::State& state) {
    const char* other = std::getenv("CONNECTION_FLOOD_BENCH_SERVER");
    if (other) return other;
    state.SkipWithError("CONNECTION_FLOOD_BENCH_SERVER names no other server program");
    for (auto _ : state) {
    }
    return nullptr;
}

void run_flood(benchmark::State& state, const char* program, Target target) {
    const size_t count = raise_descriptor_limit();
    tarveno::testing::FakeCloud cloud;
    const std::string user = cloud.add_user(kShopOwnerEmail, "motdepasse");
    cloud.add_member("COM-1", user);
    const std::string token = cloud.issue_access_token(user);
    const std::string dir = tarveno::bench::bench_temp_dir("connection-flood");
    const std::string db = dir + "/bench.db";
    prepare_shop_for(program, db, dir);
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
    const char* other = other_server(state);
    if (!other) return;
    run_flood(state, other, target);
}
BENCHMARK_CAPTURE(BM_ConnectionFloodOther, outside_api, Target::outside_api)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectionFloodOther, sales_route, Target::sales_route)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- A shop's tills beside connections that send nothing

constexpr int kTills = 30;
constexpr auto kAnswerWithin = std::chrono::seconds(5);

size_t env_size(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The kernel's count of connections refused because a listener's queue was
// full (TcpExtListenOverflows), or 0 when it cannot be read.
uint64_t listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::strtoull(value.c_str(), nullptr, 10);
    }
    return 0;
}

// The i-th flood address, 127.2.0.1 onwards.
sockaddr_in flood_address(size_t i) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | static_cast<uint32_t>(1 + i % 65000));
    return from;
}

// A non-blocking connection attempt from the i-th flood address, or -1.
int open_from(uint16_t port, sockaddr_in from);
int open_silent(uint16_t port, size_t i) {
    return open_from(port, flood_address(i));
}

// A non-blocking connection attempt from `from`, or -1.
int open_from(uint16_t port, sockaddr_in from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that send nothing: opened at once, then, unless `burst`,
// opened again as the server ends them, until `stop`.
void silent_flood(uint16_t port, size_t count, bool burst, const std::atomic<bool>& stop,
                  std::atomic<size_t>& opened) {
    std::vector<int> fds(count, -1);
    std::vector<pollfd> polled;
    std::vector<size_t> polled_index;
    char sink[256];
    while (!stop) {
        polled.clear();
        polled_index.clear();
        for (size_t i = 0; i < count; ++i) {
            if (fds[i] < 0 && (!burst || opened < count)) {
                fds[i] = open_silent(port, i);
                if (fds[i] >= 0) ++opened;
            }
            if (fds[i] < 0) continue;
            polled.push_back(pollfd{fds[i], POLLIN, 0});
            polled_index.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            // The server ended it (or answered): opened again on the next round.
            (void)::recv(polled[k].fd, sink, sizeof sink, MSG_DONTWAIT);
            ::close(polled[k].fd);
            fds[polled_index[k]] = -1;
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// What the requests of one kind met.
struct Tally {
    std::mutex lock;
    size_t asked = 0, unanswered = 0, refused = 0, server_errors = 0;
    double worst_ms = 0;
    void add(int status, double ms) {
        std::lock_guard hold(lock);
        ++asked;
        if (status == 0) ++unanswered;
        if (status >= 300 && status < 500) ++refused;
        if (status >= 500) ++server_errors;
        worst_ms = std::max(worst_ms, ms);
    }
};

// A loopback connection whose reads wait at most kAnswerWithin, or -1.
int connect_within(uint16_t port) {
    int fd = try_connect(port);
    if (fd < 0) return -1;
    timeval wait{static_cast<time_t>(kAnswerWithin.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// One request on `fd`, its body `pause` after its head; the status (0 when
// no answer came in time) once the whole answer is read. `closing` says
// whether the answer ended the connection ("Connection: close", as a refusal
// by the rate limit does): a browser then opens another.
int exchange(int fd, const std::string& method, const std::string& target, const std::string& body,
             const std::string& token, std::chrono::milliseconds pause, bool* closing = nullptr) {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    if (!body.empty()) head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto send_all = [fd](const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    if (!send_all(head)) return 0;
    if (!body.empty()) {
        std::this_thread::sleep_for(pause);
        if (!send_all(body)) return 0;
    }
    std::string answer;
    char chunk[4096];
    const auto until = Clock::now() + kAnswerWithin;
    while (Clock::now() < until) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        answer.append(chunk, static_cast<size_t>(n));
        const size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        const size_t at = answer.find("Content-Length: ");
        if (at != std::string::npos && at < end)
            length = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
        if (answer.size() >= end + 4 + length) {
            if (closing) {
                std::string head = answer.substr(0, end);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                *closing = head.find("\r\nconnection: close") != std::string::npos;
            }
            return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
        }
    }
    return 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A till: a sale or a catalogue read about once a second, on a connection
// it keeps and opens again when it fails.
void till(uint16_t port, const std::string& token, Clock::time_point end, Tally& tally) {
    int fd = -1;
    for (int turn = 0; Clock::now() < end; ++turn) {
        const auto start = Clock::now();
        if (fd < 0) fd = connect_within(port);
        const bool sale = turn % 2 == 0;
        bool closing = false;
        const int status =
            fd < 0 ? 0
            : sale ? exchange(fd, "POST", "/api/ventes", kShopSale, token, std::chrono::milliseconds(30), &closing)
                   : exchange(fd, "GET", "/api/catalogue", "", token, {}, &closing);
        tally.add(status, ms_since(start));
        if ((status == 0 || closing) && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
    if (fd >= 0) ::close(fd);
}

// The server program with its limit of descriptors set, through a shell
// that sets it and becomes the program.
std::string with_file_limit(const std::string& program, const std::string& dir, size_t limit) {
    const std::string wrapper = dir + "/limited-server.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nulimit -n " << limit << "\nexec '" << program << "'\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
}

enum class Accounts { one, each };

// `count` sellers of COM-1, each with an account of his own (e-mail
// "<prefix><n>@boutique.test") known to the cloud and an open cash session;
// their access tokens.
std::vector<std::string> add_sellers(tarveno::testing::FakeCloud& cloud, const std::string& db,
                                     const std::string& prefix, size_t count) {
    auto conn = tarveno::open_pooled_connection(db);
    check(conn.has_value(), "open");
    std::vector<std::string> tokens;
    std::string sql;
    for (size_t i = 1; i <= count; ++i) {
        const std::string n = prefix + std::to_string(i);
        const std::string email = n + "@boutique.test";
        const std::string user = cloud.add_user(email, "motdepasse");
        cloud.add_member("COM-1", user, "Vendeur");
        tokens.push_back(cloud.issue_access_token(user));
        sql += "INSERT INTO accounts (id, name, email) VALUES ('USR-" + n + "','" + n + "','" + email +
               "');INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
               "VALUES ('MBR-" + n + "','USR-" + n + "','COM-1','Vendeur','Actif','2026-01-01T00:00:00+00:00',1);"
               "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) VALUES ('CS-" + n +
               "','COM-1','CAI-" + n + "','USR-" + n + "','open','2026-01-01T00:00:00+00:00');";
    }
    check((*conn)->exec(sql).has_value(), "accounts");
    return tokens;
}

void run_tills(benchmark::State& state, const char* program, Accounts accounts, bool burst) {
    (void)raise_descriptor_limit();
    const size_t silent = env_size("TILLS_FLOOD_CONNECTIONS", burst ? 15'000 : 10'000);
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    tarveno::testing::FakeCloud cloud;
    std::vector<std::string> tokens;
    const std::string owner = cloud.add_user(kShopOwnerEmail, "motdepasse");
    cloud.add_member("COM-1", owner);
    tokens.push_back(cloud.issue_access_token(owner));
    const std::string dir = tarveno::bench::bench_temp_dir("tills-flood");
    const std::string db = dir + "/bench.db";
    prepare_shop_for(program, db, dir);
    if (accounts == Accounts::each) {
        const auto more = add_sellers(cloud, db, "caisse", kTills - 1);
        tokens.insert(tokens.end(), more.begin(), more.end());
    }
    std::vector<std::string> env = web_mode_env(cloud, "COM-1");
    if (const char* budget = std::getenv("TILLS_FLOOD_BUDGET_MB"))
        env.push_back(std::string("TARVENO_CONNECTION_BUDGET_MB=") + budget);
    std::string started = program;
    if (const size_t limit = env_size("TILLS_FLOOD_FILE_LIMIT", 0))
        started = with_file_limit(program, dir, limit);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(started, db, dir, env);
        // A first sale of each account: its token is known before the flood.
        for (const std::string& token : tokens)
            check(ask(server.port(), "POST", "/api/ventes", kShopSale, token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::atomic<bool> stop{false};
        std::atomic<size_t> opened{0};
        std::thread flood(silent_flood, server.port(), silent, burst, std::cref(stop), std::ref(opened));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        Tally tills, fresh, health;
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(till, server.port(), tokens[static_cast<size_t>(i) % tokens.size()], end,
                                 std::ref(tills));
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                int fd = connect_within(server.port());
                fresh.add(fd < 0 ? 0 : exchange(fd, "POST", "/api/ventes", kShopSale, tokens[0], {}),
                          ms_since(start));
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_until(start + std::chrono::milliseconds(200));
            }
        });
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                int fd = connect_within(server.port());
                health.add(fd < 0 ? 0 : exchange(fd, "GET", "/api/sante", "", tokens[0], {}),
                           ms_since(start));
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
            }
        });
        for (auto& t : threads) t.join();
        stop = true;
        flood.join();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["flood_connections"] = static_cast<double>(silent);
        state.counters["flood_opened"] = static_cast<double>(opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        for (auto [name, tally] : {std::pair<const char*, Tally*>{"till", &tills},
                                   {"new_connection", &fresh},
                                   {"health", &health}}) {
            const std::string n = name;
            state.counters[n + "_requests"] = static_cast<double>(tally->asked);
            state.counters[n + "_unanswered"] = static_cast<double>(tally->unanswered);
            state.counters[n + "_4xx"] = static_cast<double>(tally->refused);
            state.counters[n + "_5xx"] = static_cast<double>(tally->server_errors);
            state.counters[n + "_worst_ms"] = tally->worst_ms;
        }
    }
    std::filesystem::remove_all(dir);
}

void BM_TillsBesideSilentFlood(benchmark::State& state, Accounts accounts, bool burst) {
    run_tills(state, TARVENO_SERVER_BIN, accounts, burst);
}
BENCHMARK_CAPTURE(BM_TillsBesideSilentFlood, one_account, Accounts::one, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSilentFlood, account_each, Accounts::each, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSilentFlood, burst, Accounts::one, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TillsBesideSilentFloodOther(benchmark::State& state, Accounts accounts, bool burst) {
    const char* other = other_server(state);
    if (!other) return;
    run_tills(state, other, accounts, burst);
}
BENCHMARK_CAPTURE(BM_TillsBesideSilentFloodOther, one_account, Accounts::one, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSilentFloodOther, account_each, Accounts::each, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSilentFloodOther, burst, Accounts::one, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- A shop's tills beside one-byte connections

using namespace std::chrono_literals;

// Connections that send one byte, each from the next flood address (from
// `first_address` on): `hold` ones keep it open until the server ends it,
// then open again (with `trickle`, sending one more byte of their head every
// 0.5 to 2 s); the others close 20 ms after their byte and open again.
void one_byte_flood(uint16_t port, size_t count, bool hold, size_t first_address, const std::atomic<bool>& stop,
                    std::atomic<size_t>& opened, bool trickle) {
    struct Slot {
        int fd = -1;
        bool sent = false;
        Clock::time_point at{};
    };
    std::mt19937 random(static_cast<uint32_t>(first_address + count));
    std::uniform_int_distribution<int> pause_ms(500, 2000);
    std::vector<Slot> slots(count);
    std::vector<pollfd> polled;
    std::vector<size_t> polled_index;
    size_t next_address = first_address;
    char sink[256];
    while (!stop) {
        polled.clear();
        polled_index.clear();
        const auto now = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            Slot& s = slots[i];
            if (s.fd >= 0 && !hold && s.sent && now - s.at >= 20ms) {
                ::close(s.fd);
                s.fd = -1;
            }
            if (s.fd >= 0 && trickle && s.sent && now >= s.at &&
                ::send(s.fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                s.at = now + std::chrono::milliseconds(pause_ms(random));
            if (s.fd < 0) {
                s.fd = open_silent(port, next_address++);
                s.sent = false;
                if (s.fd >= 0) ++opened;
            }
            if (s.fd < 0) continue;
            polled.push_back(pollfd{s.fd, static_cast<short>(s.sent ? POLLIN : POLLIN | POLLOUT), 0});
            polled_index.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            Slot& s = slots[polled_index[k]];
            const short events = polled[k].revents;
            if (events & (POLLIN | POLLERR | POLLHUP)) {
                // The server ended it: opened again on the next round.
                (void)::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
                ::close(s.fd);
                s.fd = -1;
            } else if ((events & POLLOUT) && !s.sent &&
                       ::send(s.fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                s.sent = true;
                s.at = Clock::now();
                if (trickle) s.at += std::chrono::milliseconds(pause_ms(random));
            }
        }
    }
    for (Slot& s : slots)
        if (s.fd >= 0) ::close(s.fd);
}

// Whether the server ended a kept connection while it waited for its next
// request, as a browser checks before it reuses one.
bool ended_while_kept(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// What one request met on its connection: its status (0 when no whole
// answer came), whether the connection ended under it (end of stream or
// reset) and whether the answer closes it.
struct Outcome {
    int status = 0;
    bool cut = false;
    bool closing = false;
};

// How a request's head goes: whole, or its request line first and its
// header fields `gap` later (a client's two writes on a slow line); with
// `close`, it asks the server to close the connection after the answer.
struct HeadSending {
    std::chrono::milliseconds gap{0};
    bool close = false;
    // How long after its connection opened the client writes (a connection
    // opened ahead), on a connection that it opens for this request.
    std::chrono::milliseconds after_connect{0};
};

// One request on `fd`: its head, then its body `pause` after the head in
// `pieces` pieces `pause` apart, then its answer, within kAnswerWithin.
Outcome send_and_read(int fd, const std::string& method, const std::string& target, const std::string& body,
                      const std::string& token, std::chrono::milliseconds pause, size_t pieces = 1,
                      HeadSending sending = {}) {
    Outcome out;
    const std::string line = method + " " + target + " HTTP/1.1\r\n";
    std::string head = "Host: 127.0.0.1\r\n";
    if (sending.close) head += "Connection: close\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto send_all = [fd](std::string_view bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    bool sent;
    if (sending.after_connect.count() > 0) std::this_thread::sleep_for(sending.after_connect);
    if (sending.gap.count() > 0) {
        sent = send_all(line);
        std::this_thread::sleep_for(sending.gap);
        sent = sent && send_all(head);
    } else {
        sent = send_all(line + head);
    }
    const size_t piece = pieces > 0 ? (body.size() + pieces - 1) / pieces : body.size();
    for (size_t off = 0; sent && off < body.size(); off += piece) {
        std::this_thread::sleep_for(pause);
        sent = send_all(std::string_view(body).substr(off, piece));
    }
    std::string answer;
    char chunk[4096];
    const auto until = Clock::now() + kAnswerWithin;
    while (Clock::now() < until) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            out.cut = true;
            return out;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return out;
        }
        answer.append(chunk, static_cast<size_t>(n));
        const size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        const size_t at = answer.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
        if (answer.size() >= end + 4 + length) {
            std::string lower = answer.substr(0, end);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.closing = lower.find("\r\nconnection: close") != std::string::npos;
            out.status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
            return out;
        }
    }
    return out;
}

// What the requests on kept connections met.
struct KeptTally {
    std::mutex lock;
    size_t asked = 0, answered = 0, closed_idle = 0, closed_under_request = 0, lost = 0, lost_cut = 0,
           refused = 0, server_errors = 0;
    double worst_ms = 0;
    std::vector<double> times_ms;  // of every request
};

// A client on a connection it keeps: `ask` sends one request on the
// connection given, every `every`, until `end`. A connection that the
// server ended while it waited is opened again before the request; one that
// ends under a request already sent is opened again and the request sent
// once more.
void kept_client(uint16_t port, Clock::time_point end, std::chrono::milliseconds every, KeptTally& tally,
                 const std::function<Outcome(int, int)>& ask) {
    int fd = -1;
    for (int turn = 0; Clock::now() < end; ++turn) {
        const auto start = Clock::now();
        bool closed_idle = false, closed_under = false;
        if (fd >= 0 && ended_while_kept(fd)) {
            closed_idle = true;
            ::close(fd);
            fd = -1;
        }
        const bool kept = fd >= 0;
        if (fd < 0) fd = connect_within(port);
        Outcome o = fd < 0 ? Outcome{} : ask(fd, turn);
        if (o.status == 0 && o.cut && kept) {
            closed_under = true;
            ::close(fd);
            fd = connect_within(port);
            o = fd < 0 ? Outcome{} : ask(fd, turn);
        }
        {
            std::lock_guard hold(tally.lock);
            ++tally.asked;
            tally.closed_idle += closed_idle;
            tally.closed_under_request += closed_under;
            if (o.status == 0) ++tally.lost;
            if (o.status == 0 && o.cut) ++tally.lost_cut;
            if (o.status >= 200 && o.status < 300) ++tally.answered;
            if (o.status >= 300 && o.status < 500) ++tally.refused;
            if (o.status >= 500) ++tally.server_errors;
            tally.worst_ms = std::max(tally.worst_ms, ms_since(start));
            tally.times_ms.push_back(ms_since(start));
        }
        if ((o.status == 0 || o.closing) && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::this_thread::sleep_until(start + every);
    }
    if (fd >= 0) ::close(fd);
}

// The shop of the tills' runs: the owner's account (its token returned),
// its database and the server's environment.
struct FloodShop {
    tarveno::testing::FakeCloud cloud;
    std::string token;
    std::string dir;
    std::string db;
    std::vector<std::string> env;
    std::string program;

    FloodShop(const char* server, const char* name) {
        const std::string owner = cloud.add_user(kShopOwnerEmail, "motdepasse");
        cloud.add_member("COM-1", owner);
        token = cloud.issue_access_token(owner);
        dir = tarveno::bench::bench_temp_dir(name);
        db = dir + "/bench.db";
        prepare_shop_for(server, db, dir);
        env = web_mode_env(cloud, "COM-1");
        if (const char* budget = std::getenv("TILLS_FLOOD_BUDGET_MB"))
            env.push_back(std::string("TARVENO_CONNECTION_BUDGET_MB=") + budget);
        program = server;
        if (const size_t limit = env_size("TILLS_FLOOD_FILE_LIMIT", 0)) program = with_file_limit(server, dir, limit);
    }
    ~FloodShop() { std::filesystem::remove_all(dir); }
};

void put_kept_counters(benchmark::State& state, const std::string& n, KeptTally& t) {
    state.counters[n + "_requests"] = static_cast<double>(t.asked);
    state.counters[n + "_answered"] = static_cast<double>(t.answered);
    state.counters[n + "_lost"] = static_cast<double>(t.lost);
    state.counters[n + "_lost_cut"] = static_cast<double>(t.lost_cut);
    state.counters[n + "_4xx"] = static_cast<double>(t.refused);
    state.counters[n + "_5xx"] = static_cast<double>(t.server_errors);
    state.counters[n + "_kept_closed_idle"] = static_cast<double>(t.closed_idle);
    state.counters[n + "_kept_closed_under_request"] = static_cast<double>(t.closed_under_request);
    state.counters[n + "_worst_ms"] = t.worst_ms;
    if (!t.times_ms.empty()) {
        std::vector<double> sorted = t.times_ms;
        std::sort(sorted.begin(), sorted.end());
        state.counters[n + "_p99_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    }
}

// A till's turn on its connection: a sale (its body `pause` after its head,
// in `pieces` pieces) and a catalogue read in turn, its head sent as
// `sending` says.
std::function<Outcome(int, int)> till_turn(const std::string& token, std::chrono::milliseconds pause,
                                           size_t pieces, HeadSending sending = {}) {
    return [token, pause, pieces, sending](int fd, int turn) {
        return turn % 2 == 0 ? send_and_read(fd, "POST", "/api/ventes", kShopSale, token, pause, pieces, sending)
                             : send_and_read(fd, "GET", "/api/catalogue", "", token, {}, 1, sending);
    };
}

// The health route every 250 ms until `end`, on a kept connection and on
// new ones, on threads added to `threads`.
void ask_health(std::vector<std::thread>& threads, uint16_t port, Clock::time_point end, KeptTally& kept,
                Tally& fresh) {
    threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(250), std::ref(kept),
                         [](int fd, int) { return send_and_read(fd, "GET", "/api/sante", "", "", {}); });
    threads.emplace_back([port, end, &fresh] {
        while (Clock::now() < end) {
            const auto start = Clock::now();
            int fd = connect_within(port);
            fresh.add(fd < 0 ? 0 : send_and_read(fd, "GET", "/api/sante", "", "", {}).status, ms_since(start));
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
        }
    });
}

void put_health_counters(benchmark::State& state, KeptTally& kept, Tally& fresh) {
    put_kept_counters(state, "health_kept", kept);
    state.counters["health_new_requests"] = static_cast<double>(fresh.asked);
    state.counters["health_new_answered"] =
        static_cast<double>(fresh.asked - fresh.unanswered - fresh.refused - fresh.server_errors);
    state.counters["health_new_lost"] = static_cast<double>(fresh.unanswered);
    state.counters["health_new_4xx"] = static_cast<double>(fresh.refused);
    state.counters["health_new_worst_ms"] = fresh.worst_ms;
}

void run_one_byte(benchmark::State& state, const char* program, bool pieces) {
    (void)raise_descriptor_limit();
    const size_t silent = env_size("ONE_BYTE_SILENT", 700);
    const size_t churning = env_size("ONE_BYTE_CHURNING", 300);
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    FloodShop shop(program, "one-byte-flood");
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::atomic<bool> stop{false};
        std::atomic<size_t> opened{0};
        std::thread holding(one_byte_flood, port, silent, true, 0, std::cref(stop), std::ref(opened),
                            env_size("ONE_BYTE_TRICKLE", 0) != 0);
        std::thread closing(one_byte_flood, port, churning, false, 30'000, std::cref(stop), std::ref(opened), false);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        KeptTally tills, health_kept;
        Tally health_new;
        const std::string token = shop.token;
        HeadSending sending;
        sending.close = env_size("ONE_BYTE_NEW_CONNECTIONS", 0) != 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(token, pieces ? 10ms : 30ms, pieces ? 4 : 1, sending));
        ask_health(threads, port, end, health_kept, health_new);
        for (auto& t : threads) t.join();
        stop = true;
        holding.join();
        closing.join();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["flood_opened"] = static_cast<double>(opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        put_kept_counters(state, "till", tills);
        put_health_counters(state, health_kept, health_new);
    }
}

void BM_TillsBesideOneByteFlood(benchmark::State& state, bool pieces) {
    run_one_byte(state, TARVENO_SERVER_BIN, pieces);
}
BENCHMARK_CAPTURE(BM_TillsBesideOneByteFlood, whole_bodies, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideOneByteFlood, pieces, true)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TillsBesideOneByteFloodOther(benchmark::State& state, bool pieces) {
    const char* other = other_server(state);
    if (!other) return;
    run_one_byte(state, other, pieces);
}
BENCHMARK_CAPTURE(BM_TillsBesideOneByteFloodOther, whole_bodies, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideOneByteFloodOther, pieces, true)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The owner beside a churn of unfinished heads

// A stranger: `per_second` connections a second until `stop`, each from the
// next address of his block, sending the first line of a head and nothing
// more; he keeps his last `keep` open.
void head_churner(uint16_t port, size_t index, size_t per_second, size_t keep, const std::atomic<bool>& stop,
                  std::atomic<size_t>& opened) {
    static const std::string kFirstLine = "POST /api/parametres HTTP/1.1\r\n";
    std::deque<int> kept;
    const auto every = std::chrono::nanoseconds(1'000'000'000 / std::max<size_t>(per_second, 1));
    auto next = Clock::now();
    for (size_t n = 0; !stop; ++n) {
        int fd = open_silent(port, 20'000 + index * 1000 + n % 1000);
        if (fd >= 0) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) == 1 && (p.revents & POLLOUT) &&
                ::send(fd, kFirstLine.data(), kFirstLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                ++opened;
                kept.push_back(fd);
            } else {
                ::close(fd);
            }
        }
        while (kept.size() > keep) {
            ::close(kept.front());
            kept.pop_front();
        }
        next += every;
        std::this_thread::sleep_until(next);
    }
    for (int fd : kept) ::close(fd);
}

void run_head_churn(benchmark::State& state, const char* program) {
    (void)raise_descriptor_limit();
    const auto seconds = std::chrono::seconds(env_size("HEAD_CHURN_SECONDS", 25));
    const size_t rate = env_size("HEAD_CHURN_RATE", 3000);
    const size_t strangers = std::max<size_t>(env_size("HEAD_CHURN_STRANGERS", 40), 1);
    FloodShop shop(program, "head-churn");
    // A setting whose value brings the body to 10 KiB.
    const std::string prefix = "{\"key\":\"ticket_pied\",\"value\":\"";
    const std::string body = prefix + std::string(10 * 1024 - prefix.size() - 2, 'x') + "\"}";
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        check(ask(port, "POST", "/api/parametres", body, shop.token).first / 100 == 2, "first setting");
        const double before = memory_mib(server.pid(), "VmRSS");
        const double cpu_before = cpu_seconds(server.pid());
        std::atomic<bool> stop{false};
        std::atomic<size_t> opened{0};
        std::vector<std::thread> churn;
        for (size_t i = 0; i < strangers; ++i)
            churn.emplace_back(head_churner, port, i, rate / strangers, 15, std::cref(stop), std::ref(opened));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        size_t asked = 0, answered = 0, ok = 0, cut = 0;
        double worst_ms = 0;
        while (Clock::now() < end) {
            const auto start = Clock::now();
            int fd = connect_within(port);
            const Outcome o = fd < 0 ? Outcome{} : send_and_read(fd, "POST", "/api/parametres", body, shop.token, 300ms);
            if (fd >= 0) ::close(fd);
            ++asked;
            answered += o.status != 0;
            ok += o.status / 100 == 2;
            cut += o.cut;
            worst_ms = std::max(worst_ms, ms_since(start));
            std::this_thread::sleep_until(start + 800ms);
        }
        const size_t opened_during = opened.load();
        const double cpu = cpu_seconds(server.pid()) - cpu_before;
        stop = true;
        for (auto& t : churn) t.join();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["churn_opened"] = static_cast<double>(opened_during);
        state.counters["rss_growth_mib"] = peak - before;
        state.counters["owner_requests"] = static_cast<double>(asked);
        state.counters["owner_answered"] = static_cast<double>(answered);
        state.counters["owner_2xx"] = static_cast<double>(ok);
        state.counters["owner_cut"] = static_cast<double>(cut);
        state.counters["owner_worst_ms"] = worst_ms;
        state.counters["server_cpu_s"] = cpu;
    }
}

void BM_OwnerBesideHeadChurn(benchmark::State& state) {
    run_head_churn(state, TARVENO_SERVER_BIN);
}
BENCHMARK(BM_OwnerBesideHeadChurn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OwnerBesideHeadChurnOther(benchmark::State& state) {
    const char* other = other_server(state);
    if (!other) return;
    run_head_churn(state, other);
}
BENCHMARK(BM_OwnerBesideHeadChurnOther)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Tills beside trickled heads and trickled bodies

// What a trickling client sends on each connection: `at_once` as soon as
// it is connected, then `trickled` a byte at a time (its last byte over and
// over once it is all sent), a byte every `from` to `to`; a connection that
// the server ends is opened again `reopen` later. Each connection comes from
// the next flood address, or all from `address` when it is set (one
// account's client).
struct Trickle {
    std::string at_once;
    std::string trickled;
    std::chrono::microseconds from;
    std::chrono::microseconds to;
    std::chrono::milliseconds reopen{0};
    std::optional<sockaddr_in> address{};
};

// `count` connections that trickle as `how` says, each from the next flood
// address (from `first_address` on), opened again as the server ends them
// (or answers them), until `stop`.
void trickle_flood(uint16_t port, size_t count, size_t first_address, const Trickle& how,
                   const std::atomic<bool>& stop, std::atomic<size_t>& opened) {
    struct Slot {
        int fd = -1;
        bool connected = false;
        size_t sent = 0;
        Clock::time_point due{};
        Clock::time_point reopen{};
    };
    std::mt19937 random(static_cast<uint32_t>(first_address + count));
    std::uniform_int_distribution<int64_t> gap_us(how.from.count(), how.to.count());
    std::vector<Slot> slots(count);
    std::vector<pollfd> polled;
    std::vector<size_t> polled_index;
    size_t next_address = first_address;
    char sink[256];
    auto end = [&](Slot& s) {
        ::close(s.fd);
        s = Slot{};
        s.reopen = Clock::now() + how.reopen;
    };
    while (!stop) {
        polled.clear();
        polled_index.clear();
        const auto now = Clock::now();
        auto wake = now + how.to;
        for (size_t i = 0; i < count; ++i) {
            Slot& s = slots[i];
            if (s.fd < 0 && now >= s.reopen) {
                s.fd = how.address ? open_from(port, *how.address) : open_silent(port, next_address++);
                if (s.fd >= 0) ++opened;
            }
            if (s.fd < 0) {
                wake = std::min(wake, std::max(s.reopen, now));
                continue;
            }
            if (s.connected && !how.trickled.empty() && now >= s.due) {
                const char c = how.trickled[std::min(s.sent, how.trickled.size() - 1)];
                if (::send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
                s.due = now + std::chrono::microseconds(gap_us(random));
            }
            if (s.connected && !how.trickled.empty()) wake = std::min(wake, s.due);
            polled.push_back(pollfd{s.fd, static_cast<short>(s.connected ? POLLIN : POLLIN | POLLOUT), 0});
            polled_index.push_back(i);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        if (polled.empty()) {
            std::this_thread::sleep_until(wake);
            continue;
        }
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0))) <= 0)
            continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            Slot& s = slots[polled_index[k]];
            const short events = polled[k].revents;
            if (events & (POLLIN | POLLERR | POLLHUP)) {
                // The server ended it or answered: opened again on the next round.
                (void)::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
                end(s);
            } else if ((events & POLLOUT) && !s.connected) {
                s.connected = true;
                if (!how.at_once.empty() &&
                    ::send(s.fd, how.at_once.data(), how.at_once.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                        static_cast<ssize_t>(how.at_once.size())) {
                    end(s);
                    continue;
                }
                s.due = Clock::now() + std::chrono::microseconds(gap_us(random));
            }
        }
    }
    for (Slot& s : slots)
        if (s.fd >= 0) ::close(s.fd);
}

// Heads trickled a byte every 1 to 1.5 ms, for as long as the server takes
// them.
Trickle fast_heads() {
    return Trickle{"", "GET /api/catalogue HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Rembourrage: x",
                   std::chrono::microseconds(1000), std::chrono::microseconds(1500),
                   std::chrono::milliseconds(env_size("FAST_TRICKLE_REOPEN_MS", 0))};
}

// A sale's head whole, then its 16 KiB body a byte every 150 to 200 ms:
// pieces a round trip apart, each within the time after which a body is
// stalled.
Trickle slow_bodies() {
    return Trickle{"POST /api/ventes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 16384\r\n\r\n",
                   "0", std::chrono::milliseconds(150), std::chrono::milliseconds(200)};
}

// The flood of `how` on `threads` threads (`connections` between them),
// from addresses of their own from `first_address` on.
struct TrickleFloods {
    std::atomic<bool> stop{false};
    std::atomic<size_t> opened{0};
    std::vector<std::thread> threads;
    TrickleFloods(uint16_t port, size_t connections, size_t thread_count, size_t first_address, const Trickle& how) {
        for (size_t t = 0; t < thread_count; ++t) {
            const size_t share = connections / thread_count + (t < connections % thread_count ? 1 : 0);
            threads.emplace_back(trickle_flood, port, share, first_address + t * 10'000, how, std::cref(stop),
                                 std::ref(opened));
        }
    }
    ~TrickleFloods() { end(); }
    void end() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// How the tills send their heads beside the fast-trickled heads.
enum class Heads { whole, split };

// BM_TillsBesideFastTrickledHeads: the 30 tills (one account) open a new
// connection for each request ("Connection: close"), a sale or a catalogue
// read about once a second, their heads whole (`whole`) or their request
// line first and their header fields 20 ms later (`split`), beside
// FAST_TRICKLE_HEADS (200) connections that trickle a head a byte every 1
// to 1.5 ms from addresses of their own and are opened again as the server
// ends them. BM_TillsBesideTrickledBodies: the tills on connections they
// keep, as beside the one-byte flood, beside TRICKLED_BODIES (700)
// connections that send a sale's head and then its 16 KiB body a byte every
// 150 to 200 ms, opened again as the server ends them. Both count the
// tills' requests lost and their kept connections closed, as the one-byte
// flood does; TILLS_FLOOD_SECONDS, TILLS_FLOOD_BUDGET_MB and
// TILLS_FLOOD_FILE_LIMIT set the run.
void run_trickled(benchmark::State& state, const char* program, bool bodies, Heads heads) {
    (void)raise_descriptor_limit();
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    FloodShop shop(program, bodies ? "trickled-bodies" : "trickled-heads");
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        TrickleFloods flood(port, bodies ? env_size("TRICKLED_BODIES", 700) : env_size("FAST_TRICKLE_HEADS", 200),
                            bodies ? 2 : 4, 40'000, bodies ? slow_bodies() : fast_heads());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        KeptTally tills;
        const HeadSending sending =
            bodies ? HeadSending{}
                   : HeadSending{heads == Heads::split ? 20ms : 0ms, true,
                                 std::chrono::milliseconds(env_size("TILL_WRITE_AFTER_MS", 0))};
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(shop.token, 30ms, 1, sending));
        for (auto& t : threads) t.join();
        flood.end();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["flood_opened"] = static_cast<double>(flood.opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        put_kept_counters(state, "till", tills);
    }
}

void BM_TillsBesideFastTrickledHeads(benchmark::State& state, Heads heads) {
    run_trickled(state, TARVENO_SERVER_BIN, false, heads);
}
BENCHMARK_CAPTURE(BM_TillsBesideFastTrickledHeads, whole, Heads::whole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideFastTrickledHeads, split, Heads::split)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TillsBesideTrickledBodies(benchmark::State& state) {
    run_trickled(state, TARVENO_SERVER_BIN, true, Heads::whole);
}
BENCHMARK(BM_TillsBesideTrickledBodies)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TillsBesideFastTrickledHeadsOther(benchmark::State& state, Heads heads) {
    const char* other = other_server(state);
    if (!other) return;
    run_trickled(state, other, false, heads);
}
BENCHMARK_CAPTURE(BM_TillsBesideFastTrickledHeadsOther, whole, Heads::whole)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideFastTrickledHeadsOther, split, Heads::split)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TillsBesideTrickledBodiesOther(benchmark::State& state) {
    const char* other = other_server(state);
    if (!other) return;
    run_trickled(state, other, true, Heads::whole);
}
BENCHMARK(BM_TillsBesideTrickledBodiesOther)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Tills beside connections that send one request line

// A request line, then nothing, for as long as the server keeps the
// connection.
Trickle request_lines() {
    return Trickle{"GET /api/sante HTTP/1.1\r\n", "", std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
}

// How the tills beside the line flood hold their connections.
enum class TillConnections { kept, fresh };

void run_line_flood(benchmark::State& state, const char* program, TillConnections tills_on) {
    (void)raise_descriptor_limit();
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    FloodShop shop(program, "line-flood");
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        const uint64_t overflows_before = listen_overflows();
        TrickleFloods flood(port, env_size("LINE_FLOOD_CONNECTIONS", 12'000), 8, 50'000, request_lines());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        KeptTally tills, health_kept;
        Tally health_new;
        HeadSending sending;
        if (tills_on == TillConnections::fresh) {
            sending.close = true;
            sending.after_connect = std::chrono::milliseconds(env_size("TILL_WRITE_AFTER_MS", 0));
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(shop.token, 30ms, 1, sending));
        ask_health(threads, port, end, health_kept, health_new);
        for (auto& t : threads) t.join();
        const uint64_t overflows = listen_overflows() - overflows_before;
        flood.end();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["flood_opened"] = static_cast<double>(flood.opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        state.counters["listen_overflows"] = static_cast<double>(overflows);
        put_kept_counters(state, "till", tills);
        put_health_counters(state, health_kept, health_new);
    }
}

void BM_TillsBesideLineFlood(benchmark::State& state, TillConnections tills_on) {
    run_line_flood(state, TARVENO_SERVER_BIN, tills_on);
}
BENCHMARK_CAPTURE(BM_TillsBesideLineFlood, kept, TillConnections::kept)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideLineFlood, new_connections, TillConnections::fresh)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TillsBesideLineFloodOther(benchmark::State& state, TillConnections tills_on) {
    const char* other = other_server(state);
    if (!other) return;
    run_line_flood(state, other, tills_on);
}
BENCHMARK_CAPTURE(BM_TillsBesideLineFloodOther, kept, TillConnections::kept)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideLineFloodOther, new_connections, TillConnections::fresh)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Tills beside accounts that keep many connections

// `count` connections from `from`, each answered once for `token` (a
// catalogue read) and then kept open, opened again as the server ends them,
// until `stop`; `kept` counts those answered and still open.
void keep_for_account(uint16_t port, std::string token, size_t count, sockaddr_in from,
                      const std::atomic<bool>& stop, std::atomic<size_t>& opened, std::atomic<size_t>& kept) {
    struct Slot {
        int fd = -1;
        bool sent = false;
        bool answered = false;
        std::string read;
    };
    const std::string request =
        "GET /api/catalogue HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    std::vector<Slot> slots(count);
    std::vector<pollfd> polled;
    std::vector<size_t> polled_index;
    char chunk[4096];
    auto end = [&](Slot& s) {
        ::close(s.fd);
        if (s.answered) --kept;
        s = Slot{};
    };
    while (!stop) {
        polled.clear();
        polled_index.clear();
        for (size_t i = 0; i < count; ++i) {
            Slot& s = slots[i];
            if (s.fd < 0) {
                s.fd = open_from(port, from);
                if (s.fd >= 0) ++opened;
            }
            if (s.fd < 0) continue;
            polled.push_back(pollfd{s.fd, static_cast<short>(s.sent ? POLLIN : POLLIN | POLLOUT), 0});
            polled_index.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            Slot& s = slots[polled_index[k]];
            const short events = polled[k].revents;
            if ((events & POLLOUT) && !s.sent) {
                s.sent = ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                         static_cast<ssize_t>(request.size());
                if (!s.sent) end(s);
                continue;
            }
            if (!(events & (POLLIN | POLLERR | POLLHUP))) continue;
            const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) end(s);
                continue;
            }
            if (s.answered) continue;
            s.read.append(chunk, static_cast<size_t>(n));
            const size_t head_end = s.read.find("\r\n\r\n");
            const size_t at = s.read.find("Content-Length: ");
            if (head_end == std::string::npos || at == std::string::npos || at > head_end) continue;
            if (s.read.size() >= head_end + 4 + std::strtoull(s.read.c_str() + at + 16, nullptr, 10)) {
                s.answered = true;
                s.read.clear();
                ++kept;
            }
        }
    }
    for (Slot& s : slots)
        if (s.fd >= 0) ::close(s.fd);
}

// BM_TillsBesideAccountsKeepingConnections: KEEPING_ACCOUNTS (17) accounts,
// each from an address of its own, keep KEPT_PER_ACCOUNT (510) connections
// each answered once with his token (opened again as the server ends them),
// while the shop's 30 tills open a new connection for each request (a sale
// or a catalogue read about once a second, the owner's token), 10 tills of
// other accounts do the same (`other_till_*`), and the health route is
// asked every 250 ms on a kept connection and on new ones. The accounts'
// connections kept at the start and at the end (`accounts_kept_*`);
// TILLS_FLOOD_SECONDS and TILLS_FLOOD_BUDGET_MB set the run.
void run_accounts_keeping(benchmark::State& state, const char* program) {
    (void)raise_descriptor_limit();
    const size_t accounts = env_size("KEEPING_ACCOUNTS", 17);
    const size_t per_account = env_size("KEPT_PER_ACCOUNT", 510);
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    FloodShop shop(program, "accounts-keeping");
    const std::vector<std::string> keeping = add_sellers(shop.cloud, shop.db, "compte", accounts);
    const std::vector<std::string> others = add_sellers(shop.cloud, shop.db, "caisse", 10);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        for (const std::string& token : others)
            check(ask(port, "GET", "/api/catalogue", "", token).first / 100 == 2, "other till");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::atomic<bool> stop{false};
        std::atomic<size_t> opened{0}, kept{0};
        std::vector<std::thread> keepers;
        for (size_t a = 0; a < accounts; ++a) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (5u << 16) | static_cast<uint32_t>(1 + a));
            keepers.emplace_back(keep_for_account, port, keeping[a], per_account, from, std::cref(stop),
                                 std::ref(opened), std::ref(kept));
        }
        // Until each account has opened all its connections once (those
        // that the server ends are opened again as they go), and 2 s more.
        const auto setup_until = Clock::now() + 60s;
        while (opened.load() < accounts * per_account && Clock::now() < setup_until) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(2s);
        const size_t kept_before = kept.load();
        const auto end = Clock::now() + seconds;
        KeptTally tills, other_tills, health_kept;
        Tally health_new;
        const HeadSending fresh{0ms, true};
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(shop.token, 30ms, 1, fresh));
        for (const std::string& token : others)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(other_tills),
                                 till_turn(token, 30ms, 1, fresh));
        ask_health(threads, port, end, health_kept, health_new);
        for (auto& t : threads) t.join();
        const size_t kept_after = kept.load();
        stop = true;
        for (auto& t : keepers) t.join();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["accounts_opened"] = static_cast<double>(opened.load());
        state.counters["accounts_kept_before"] = static_cast<double>(kept_before);
        state.counters["accounts_kept_after"] = static_cast<double>(kept_after);
        state.counters["rss_growth_mib"] = peak - before;
        put_kept_counters(state, "till", tills);
        put_kept_counters(state, "other_till", other_tills);
        put_health_counters(state, health_kept, health_new);
    }
}

void BM_TillsBesideAccountsKeepingConnections(benchmark::State& state) {
    run_accounts_keeping(state, TARVENO_SERVER_BIN);
}
BENCHMARK(BM_TillsBesideAccountsKeepingConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TillsBesideAccountsKeepingConnectionsOther(benchmark::State& state) {
    const char* other = other_server(state);
    if (!other) return;
    run_accounts_keeping(state, other);
}
BENCHMARK(BM_TillsBesideAccountsKeepingConnectionsOther)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Tills and sign-ins beside bodies trickled by connections that reconnect

// BM_TillsBesideReconnectingBodies: RECONNECTING_BODIES (2,000) connections
// from many addresses each send a sale's head whole and then its 16 KiB
// body a byte every 200 ms, opened again as soon as the server ends them;
// beside them the 30 tills open a new connection for each request, their
// heads in two pieces 20 ms apart (`split`) or whole (`whole`), and a
// stranger signs in every 300 ms on a new connection (the local sign-in
// route, its body 50 ms after its head; in web mode it answers 404 once the
// body is read): `signin_cut` counts those whose connection ended under
// them. TILLS_FLOOD_SECONDS and TILLS_FLOOD_BUDGET_MB set the run, and
// RECONNECTING_BODY_BYTES the flood's bodies (200: small bodies one piece
// from their end, whose heads hold less than a whole room).
void run_reconnecting_bodies(benchmark::State& state, const char* program, Heads heads) {
    (void)raise_descriptor_limit();
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    FloodShop shop(program, "reconnecting-bodies");
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        const double before = memory_mib(server.pid(), "VmRSS");
        Trickle bodies = slow_bodies();
        bodies.from = bodies.to = 200ms;
        if (const size_t bytes = env_size("RECONNECTING_BODY_BYTES", 0))
            bodies.at_once = "POST /api/ventes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(bytes) + "\r\n\r\n";
        TrickleFloods flood(port, env_size("RECONNECTING_BODIES", 2000), 4, 40'000, bodies);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        KeptTally tills;
        const HeadSending sending{heads == Heads::split ? 20ms : 0ms, true};
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(shop.token, 30ms, 1, sending));
        size_t signins = 0, signins_answered = 0, signins_cut = 0;
        threads.emplace_back([&] {
            const std::string body = R"({"identifier":"inconnu@boutique.test","password":"motdepasse"})";
            while (Clock::now() < end) {
                const auto start = Clock::now();
                int fd = connect_within(port);
                const Outcome o =
                    fd < 0 ? Outcome{} : send_and_read(fd, "POST", "/api/local/login", body, "", 50ms, 1, {0ms, true});
                if (fd >= 0) ::close(fd);
                ++signins;
                signins_answered += o.status != 0;
                signins_cut += o.status == 0;
                std::this_thread::sleep_until(start + 300ms);
            }
        });
        for (auto& t : threads) t.join();
        flood.end();
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["flood_opened"] = static_cast<double>(flood.opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        state.counters["signin_requests"] = static_cast<double>(signins);
        state.counters["signin_answered"] = static_cast<double>(signins_answered);
        state.counters["signin_cut"] = static_cast<double>(signins_cut);
        put_kept_counters(state, "till", tills);
    }
}

void BM_TillsBesideReconnectingBodies(benchmark::State& state, Heads heads) {
    run_reconnecting_bodies(state, TARVENO_SERVER_BIN, heads);
}
BENCHMARK_CAPTURE(BM_TillsBesideReconnectingBodies, split, Heads::split)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideReconnectingBodies, whole, Heads::whole)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TillsBesideReconnectingBodiesOther(benchmark::State& state, Heads heads) {
    const char* other = other_server(state);
    if (!other) return;
    run_reconnecting_bodies(state, other, heads);
}
BENCHMARK_CAPTURE(BM_TillsBesideReconnectingBodiesOther, split, Heads::split)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideReconnectingBodiesOther, whole, Heads::whole)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Tills beside other accounts' slow-bodied requests

// Who holds slow requests beside the tills: one account of another shop,
// thirteen accounts of thirteen other shops, or forty accounts of one other
// shop.
struct SlowAccounts {
    size_t accounts;
    bool one_shop;
    const char* budget_mb;  // the bound's default for the case (none: the server's)
};

// `count` accounts of `commerce` (one commerce each, `commerce` and its
// number, unless `one_shop`), known to the cloud and to the server's
// database as its sellers; their tokens.
std::vector<std::string> add_other_shops(tarveno::testing::FakeCloud& cloud, const std::string& db,
                                         const std::string& commerce, size_t count, bool one_shop) {
    auto conn = tarveno::open_pooled_connection(db);
    check(conn.has_value(), "open");
    std::vector<std::string> tokens;
    std::string sql;
    for (size_t i = 1; i <= count; ++i) {
        const std::string shop = one_shop ? commerce : commerce + "-" + std::to_string(i);
        if (!one_shop || i == 1)
            sql += "INSERT INTO commerces (id, name) VALUES ('" + shop + "','Boutique " + shop + "');";
        const std::string n = "lent" + std::to_string(i);
        const std::string email = n + "@autre.test";
        const std::string user = cloud.add_user(email, "motdepasse");
        cloud.add_member(shop, user, "Vendeur");
        tokens.push_back(cloud.issue_access_token(user));
        sql += "INSERT INTO accounts (id, name, email) VALUES ('USR-" + n + "','" + n + "','" + email +
               "');INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
               "VALUES ('MBR-" + n + "','USR-" + n + "','" + shop +
               "','Vendeur','Actif','2026-01-01T00:00:00+00:00',1);";
    }
    check((*conn)->exec(sql).has_value(), "other shops");
    return tokens;
}

// BM_TillsBesideSlowAccounts: the shop's 30 tills on connections they keep
// (one account, a sale or a catalogue read about once a second) beside
// other shops' accounts, each from an address of its own, each holding
// SLOW_PER_ACCOUNT (32) connections that send a sale's head whole with its
// token and a Content-Length of 2,000, then a byte of body a second, opened
// again as the server ends them (`one_account`: one account at a bound of
// 4 MB; `thirteen_accounts`: thirteen accounts of thirteen shops, and
// `one_shop_forty`: forty accounts of one shop, at the default bound), and
// beside RECONNECTING_BODIES (2,000) strangers' connections that send a
// sale's head whole and then its 16 KiB body a byte every 200 ms, opened
// again as the server ends them. The tills' requests lost, their kept
// connections closed (idle, and under a request already sent), the
// accounts' connections opened and the peak resident growth;
// TILLS_FLOOD_SECONDS and TILLS_FLOOD_BUDGET_MB (over the case's own bound)
// set the run.
void run_slow_accounts(benchmark::State& state, const char* program, SlowAccounts slow) {
    (void)raise_descriptor_limit();
    const auto seconds = std::chrono::seconds(env_size("TILLS_FLOOD_SECONDS", 24));
    const size_t per_account = env_size("SLOW_PER_ACCOUNT", 32);
    FloodShop shop(program, "slow-accounts");
    if (slow.budget_mb && !std::getenv("TILLS_FLOOD_BUDGET_MB"))
        shop.env.push_back(std::string("TARVENO_CONNECTION_BUDGET_MB=") + slow.budget_mb);
    const std::vector<std::string> tokens = add_other_shops(shop.cloud, shop.db, "COM-AUTRE", slow.accounts, slow.one_shop);
    for (auto _ : state) {
        tarveno::bench::ServerProgram server(shop.program, shop.db, shop.dir, shop.env);
        const uint16_t port = server.port();
        check(ask(port, "POST", "/api/ventes", kShopSale, shop.token).first / 100 == 2, "first sale");
        // Each account signed in: its token is known before its requests.
        for (const std::string& token : tokens)
            check(ask(port, "GET", "/api/catalogue", "", token).first / 100 == 2, "other shop's account");
        const double before = memory_mib(server.pid(), "VmRSS");
        std::vector<std::unique_ptr<TrickleFloods>> accounts;
        for (size_t a = 0; a < tokens.size(); ++a) {
            Trickle how{"POST /api/ventes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens[a] +
                            "\r\nContent-Type: application/json\r\nContent-Length: 2000\r\n\r\n",
                        "0", 1s, 1s};
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | (6u << 16) | static_cast<uint32_t>(1 + a));
            how.address = from;
            accounts.push_back(std::make_unique<TrickleFloods>(port, per_account, 1, 0, how));
        }
        Trickle bodies = slow_bodies();
        bodies.from = bodies.to = 200ms;
        TrickleFloods flood(port, env_size("RECONNECTING_BODIES", 2000), 4, 40'000, bodies);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + seconds;
        KeptTally tills;
        std::vector<std::thread> threads;
        for (int i = 0; i < kTills; ++i)
            threads.emplace_back(kept_client, port, end, std::chrono::milliseconds(1000), std::ref(tills),
                                 till_turn(shop.token, 30ms, 1));
        for (auto& t : threads) t.join();
        flood.end();
        size_t opened = 0;
        for (auto& a : accounts) {
            a->end();
            opened += a->opened.load();
        }
        const double peak = memory_mib(server.pid(), "VmHWM");
        state.counters["accounts_opened"] = static_cast<double>(opened);
        state.counters["flood_opened"] = static_cast<double>(flood.opened.load());
        state.counters["rss_growth_mib"] = peak - before;
        put_kept_counters(state, "till", tills);
    }
}

void BM_TillsBesideSlowAccounts(benchmark::State& state, SlowAccounts slow) {
    run_slow_accounts(state, TARVENO_SERVER_BIN, slow);
}
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccounts, one_account, SlowAccounts{1, true, "4"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccounts, thirteen_accounts, SlowAccounts{13, false, nullptr})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccounts, one_shop_forty, SlowAccounts{40, true, nullptr})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TillsBesideSlowAccountsOther(benchmark::State& state, SlowAccounts slow) {
    const char* other = other_server(state);
    if (!other) return;
    run_slow_accounts(state, other, slow);
}
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccountsOther, one_account, SlowAccounts{1, true, "4"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccountsOther, thirteen_accounts, SlowAccounts{13, false, nullptr})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TillsBesideSlowAccountsOther, one_shop_forty, SlowAccounts{40, true, nullptr})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// bench/support/web_shop.hpp
// What the benchmarks that attack the server program in web mode share: the
// shop they prepare (commerce COM-1, its owner known to the fake cloud by
// e-mail, an open cash session and a product), the server's web-mode
// settings over the fake cloud, one request on a fresh loopback connection,
// and the server's memory read from /proc.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "tests/support/fake_cloud.hpp"

namespace tarveno::bench {

inline const std::string kShopOwnerEmail = "awa@boutique.test";

// A sale of the shop's product, paid in cash.
inline const std::string kShopSale =
    R"({"items":[{"product_id":"P-1","product_code":"C1","product_name":"Produit","qty":2,"unit_price":150}],)"
    R"("payments":[{"mode_label":"Espèces","amount":300}],"discount":0})";

inline void web_shop_check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "web_shop: %s\n", what);
        std::abort();
    }
}

// One commerce with its owner (kShopOwnerEmail), an open cash session and a
// product of unbounded stock, in a database at this build's schema, or, with
// `migrated`, at the schema that another server program gave it.
inline void prepare_web_shop(const std::string& path, bool migrated = false) {
    auto conn = open_pooled_connection(path);
    web_shop_check(conn.has_value(), "open");
    if (!migrated) web_shop_check(run_core_migrations(**conn).has_value(), "migrations");
    std::string sql =
        "INSERT INTO commerces (id, name, currency, created_at) VALUES "
        "('COM-1','Boutique','GNF','2026-01-01T00:00:00+00:00');"
        "INSERT INTO accounts (id, name, email) VALUES ('USR-O','Awa','" + kShopOwnerEmail + "');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at, web_access) "
        "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2026-01-01T00:00:00+00:00',1);"
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
        "VALUES ('CS-1','COM-1','CAI-1','USR-O','open','2026-01-01T00:00:00+00:00');"
        "INSERT INTO products (id, commerce_id, code, name, stock, price) "
        "VALUES ('P-1','COM-1','C1','Produit',1e12,100);";
    web_shop_check((*conn)->exec(sql).has_value(), "fixtures");
}

// The variables that run the server program in web mode over `cloud`, for
// the server's own commerce `commerce`.
inline std::vector<std::string> web_mode_env(const testing::FakeCloud& cloud, const std::string& commerce,
                                             const std::string& poll_secs = "3600") {
    return {"TARVENO_BIND=127.0.0.1",
            "TARVENO_COMMERCE_ID=" + commerce,
            "TARVENO_POLL_SECS=" + poll_secs,
            "SUPABASE_URL=" + cloud.url(),
            "SUPABASE_ANON_KEY=" + std::string(cloud.kAnonKey),
            "SUPABASE_SERVICE_ROLE_KEY=" + std::string(cloud.kServiceKey)};
}

// A connection to the server on loopback, or -1 when none could be made.
inline int try_connect(uint16_t port) {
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

// One request on a fresh connection, waiting up to 60 s for its answer: the
// status (0 when none came) and the time it took, in milliseconds. A bearer
// `token` and `fields` (whole header lines) are sent when not empty; a body
// is sent as JSON.
inline std::pair<int, double> ask(uint16_t port, const std::string& method, const std::string& target,
                                  const std::string& body, const std::string& token,
                                  const std::string& fields = {}) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int fd = try_connect(port);
    web_shop_check(fd >= 0, "connect");
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields;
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

// "VmRSS" or "VmHWM" of the process, in MiB.
inline double memory_mib(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
    return 0;
}

// The processor time that a process has used so far, user and system, in
// seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')':
    // the state is the first, utime the 12th and stime the 13th.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tarveno::bench

/*
 * Runs the server stack inside the test process and talks to it over plain sockets. The
 * constructor migrates the database, binds a port and starts two threads on the io_context; the
 * destructor undoes this in a fixed order. The client part sends one request, reads until the
 * server closes, then splits the raw bytes into status, headers and body. It shares nothing with
 * the server but the port number.
 */
#include "server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app_state.hpp"
#include "auth.hpp"
#include "auth_fixture.hpp"
#include "db_pool.hpp"
#include "http/server.hpp"
#include "read/mod.hpp"
#include "startup.hpp"

namespace tarveno::testing {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so the server goes before the io_context and the thread
// pool it was bound to. The workers must already be joined by then.
struct DbFileServer::Impl {
    asio::io_context io;
    asio::thread_pool blocking{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    std::unique_ptr<HttpServer> server;
};

DbFileServer::DbFileServer(const std::string& db_path, DbFileServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    install_auth_hooks();
    auto first = open_and_migrate(db_path);
    if (!first) throw std::runtime_error("server db: " + first.error());
    AppState state;
    // The connection that ran the migration is handed on to the pool, not closed and reopened.
    state.pool = DbPool::open_database(std::move(*first), db_path);
    state.commerce_id = options.commerce_id;
    state.db_path = db_path;
    state.local = options.local;
    state.dev_open = options.dev_open;
    StackOptions stack;
    stack.local = options.local;
    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // number is read back below.
    auto server = HttpServer::bind(impl_->io, impl_->blocking, "127.0.0.1", 0,
                                   build_router(std::move(state), std::move(options.extra)), stack);
    if (!server) throw std::runtime_error("server: " + server.error());
    impl_->server = std::move(*server);
    port_ = impl_->server->port();
    impl_->server->start();
    // The guard comes before the threads: without it, run() would return as soon as the io_context
    // had no work, leaving nobody to serve later requests.
    impl_->guard.emplace(impl_->io.get_executor());
    for (int i = 0; i < 2; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

// The server stops first, while its threads still run. Dropping the guard and stopping the
// io_context then makes run() return, so the joins can finish; the blocking pool is joined last.
DbFileServer::~DbFileServer() {
    impl_->server->stop();
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->blocking.join();
}

std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        // Lengths are compared first, so a name that is only a prefix of another, such as
        // "Content" for "Content-Type", does not match.
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST without a body still states a length of 0, so the server knows that nothing follows
    // the head.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. After such an error the answer is still read, as the server may
        // have replied before taking the whole request.
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    // The end of the answer is the end of the connection, which is why the request asks for
    // "Connection: close".
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    HttpReply reply;
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no answer head: " + raw);
    std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    // A head with only a status line has no line break; starting at its end skips the header loop.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    if (auto te = reply.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
        std::string decoded;
        size_t p = 0;
        // Each chunk is a hexadecimal length, a line break, the data and another line break. For
        // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and len 5, so "hello" is taken from offset 3 and p
        // moves to 10, where the length 0 ends the loop.
        while (p < reply.body.size()) {
            size_t eol = reply.body.find("\r\n", p);
            size_t len = std::stoul(reply.body.substr(p, eol - p), nullptr, 16);
            if (len == 0) break;
            decoded += reply.body.substr(eol + 2, len);
            p = eol + 2 + len + 2;
        }
        reply.body = decoded;
    }
    return reply;
}

HttpReply post_json(uint16_t port, const std::string& target, const std::string& json,
                    const HeaderList& headers) {
    HeaderList all = headers;
    all.emplace_back("Content-Type", "application/json");
    return http_request(port, "POST", target, all, json);
}

}  // namespace tarveno::testing

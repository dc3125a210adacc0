/*
 * Keeps a fixed number of TCP connections to a local server busy from one background thread. Each
 * slot follows its FloodOpening: connect, send the opening bytes, then wait until the server
 * reacts or the reset delay passes, and connect again after reopen_after. start launches the loop
 * in run; stop sets stopping_, which the loop checks on every round, and joins the thread.
 */
#include "tests/support/raw_flood.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tarveno::testing {

namespace {

// A non-blocking connection to 127.0.0.1:port from `source` (when not
// empty), or -1.
int open_connection(uint16_t port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // A server that accepts no more must not hold the flood in a connect.
    timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket becomes non-blocking after the connect, so the connect itself may wait up to the
    // one second set above.
    return fd;
}

// Closes with a reset instead of an orderly end.
void reset_connection(int fd) {
    // Linger switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace

RawFlood::RawFlood(uint16_t port, size_t connections, std::vector<FloodOpening> openings)
    : port_(port), connections_(connections), openings_(std::move(openings)) {}

RawFlood::~RawFlood() {
    stop();
}

void RawFlood::start() {
    thread_ = std::thread([this] { run(); });
}

void RawFlood::stop() {
    // The flag must be set before the join, or the thread would not end. A second call, such as
    // the destructor's after an explicit stop, finds nothing to join.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void RawFlood::run() {
    struct Slot {
        int fd = -1;
        const FloodOpening* opening = nullptr;
        std::chrono::steady_clock::time_point opened{};
        std::chrono::steady_clock::time_point ended{};
    };
    std::vector<Slot> slots(connections_);
    // Openings are dealt out in turn: five slots over two openings use 0, 1, 0, 1, 0. The slots
    // keep pointers into openings_, so it must hold at least one entry and stay unchanged while
    // the thread runs.
    for (size_t i = 0; i < slots.size(); ++i) slots[i].opening = &openings_[i % openings_.size()];
    auto open = [&](Slot& s) {
        s.fd = open_connection(port_, s.opening->source);
        if (s.fd < 0) return;
        ++opened_;
        s.opened = std::chrono::steady_clock::now();
        // What does not fit in the socket's buffer at once is not sent: the
        // openings are small.
        if (!s.opening->bytes.empty())
            (void)::send(s.fd, s.opening->bytes.data(), s.opening->bytes.size(), MSG_NOSIGNAL);
    };
    std::vector<pollfd> fds;
    std::vector<char> sink(64 * 1024);
    while (!stopping_) {
        fds.clear();
        const auto now = std::chrono::steady_clock::now();
        for (auto& s : slots) {
            if (s.fd >= 0 && s.opening->reset && now - s.opened > std::chrono::milliseconds(20)) {
                reset_connection(s.fd);
                // `ended` is not updated on a reset, so reopen_after still counts from the last
                // close that the server caused, and the slot may reopen in this same pass.
                s.fd = -1;
            }
            if (s.fd < 0 && now - s.ended >= s.opening->reopen_after) open(s);
            // A closed slot is added too, with -1, which poll skips. That keeps fds[i] and
            // slots[i] in step for the loop below.
            fds.push_back(pollfd{s.fd, POLLIN, 0});
        }
        // The 20 ms limit lets the loop notice stopping_ and due resets or reopenings even when no
        // socket has news.
        if (::poll(fds.data(), fds.size(), 20) < 0) continue;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // An answer, an end or an error: the server is done with it.
            (void)::recv(fds[i].fd, sink.data(), sink.size(), 0);
            ::close(slots[i].fd);
            slots[i].fd = -1;
            slots[i].ended = std::chrono::steady_clock::now();
            ++ended_;
        }
    }
    for (auto& s : slots)
        if (s.fd >= 0) ::close(s.fd);
}

std::vector<FloodOpening> silent_from_many_addresses(size_t count) {
    std::vector<FloodOpening> openings(count);
    for (size_t i = 0; i < count; ++i) {
        std::string& source = openings[i].source;
        source = "127.1.";
        source += std::to_string(i / 250);
        source += ".";
        source += std::to_string(1 + i % 250);
    }
    return openings;
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    // A process may raise its soft limit up to the hard one without privileges.
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarveno::testing

// bench/support/http_client.hpp
// A minimal HTTP/1.1 client over one keep-alive loopback connection, for the
// benchmarks that drive the server program: no parsing beyond the status,
// Content-Length and the local session cookie.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tarveno::bench {

class HttpClient {
  public:
    // Connects at once; a refused connection makes every request answer 0.
    explicit HttpClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HttpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Sends a request and gives the status (0 when the connection failed).
    int request(const std::string& method, const std::string& target, const std::string& body,
                const std::string& cookie, std::string* answer = nullptr) {
        if (fd_ < 0) return 0;
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty()) req += "Content-Type: application/json\r\n";
        if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            off += static_cast<size_t>(n);
        }
        return read_answer(answer);
    }
    int post(const std::string& target, const std::string& body, const std::string& cookie,
             std::string* answer = nullptr) {
        return request("POST", target, body, cookie, answer);
    }

    // "tarveno_local=…" of the last answer that set the local session cookie.
    std::string set_cookie;

  private:
    bool fill() {
        static thread_local std::vector<char> chunk(1 << 20);
        ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n <= 0) return false;
        buf_.append(chunk.data(), static_cast<size_t>(n));
        return true;
    }
    int read_answer(std::string* answer) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        std::string head = buf_.substr(0, end);
        int status = std::atoi(head.c_str() + 9);
        size_t length = 0;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
            if (lower.rfind("set-cookie: tarveno_local=", 0) == 0)
                set_cookie = line.substr(12, line.find(';') - 12);
        }
        buf_.reserve(end + 4 + length);
        while (buf_.size() < end + 4 + length) {
            if (!fill()) return 0;
        }
        // Into the caller's string, whose storage is reused from one answer to
        // the next: a fresh copy of a 100 MB answer would time the client's
        // page faults along with the server.
        if (answer) answer->assign(buf_, end + 4, length);
        buf_.erase(0, end + 4 + length);
        return status;
    }
    int fd_ = -1;
    std::string buf_;
};

// The value below which a share p of the values lies (nearest rank).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace tarveno::bench

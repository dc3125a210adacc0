/*
 * Speaks HTTP/1.1 over one blocking IPv4 socket and cuts the answers out of the byte stream by
 * hand. A request becomes bytes in serialize_request, goes out through write_raw, and its answer
 * is parsed by read_response from buffer_, which fill tops up from the socket. Bytes past the
 * current answer stay in buffer_, so pipelined answers come out in order, one per call. Descriptor
 * and buffer belong to the same connection: close drops both, and connect begins with close. A
 * connection that ends or stalls before the head is complete gives status 0.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarveno::testing {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips spaces and tabs at both ends; the result points into the caller's characters and is valid
// as long as they are.
std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return std::nullopt;
}

std::vector<std::string> HttpResponse::header_all(std::string_view name) const {
    std::string n = lower(name);
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (lower(k) == n) out.push_back(v);
    return out;
}

std::vector<std::string> HttpResponse::header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(lower(k));
    return out;
}

std::optional<std::string> HttpResponse::set_cookie(std::string_view name) const {
    // The "=" keeps a search for "sid" from matching "sid2=x". Unlike header names, cookie names
    // are compared with their letter case.
    std::string prefix = std::string(name) + "=";
    for (const auto& line : header_all("set-cookie"))
        if (line.starts_with(prefix)) return line;
    return std::nullopt;
}

std::string HttpResponse::cookie(std::string_view name) const {
    auto line = set_cookie(name);
    // "sid=abc; Path=/" gives "sid=abc". Without a semicolon find returns npos, and substr then
    // keeps the whole line.
    return line ? line->substr(0, line->find(';')) : std::string();
}

std::string serialize_request(const HttpRequest& req, std::string_view host_header) {
    std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : req.headers) {
        if (lower(k) == "host") has_host = true;
        if (lower(k) == "content-length" || lower(k) == "transfer-encoding") has_length = true;
    }
    // A Host among the caller's headers replaces this one, so a test can send a foreign host name.
    if (!has_host) out += "Host: " + std::string(host_header) + "\r\n";
    for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
    // A length or transfer coding given by the caller is left alone, even when it does not fit the
    // body. Otherwise an empty POST gets "Content-Length: 0" and a GET without body gets no length
    // at all.
    if (req.add_content_length && !has_length &&
        (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
        out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    out += "\r\n";
    out += req.body;
    return out;
}

HttpClient::HttpClient(uint16_t port, std::string host) : host_(std::move(host)), port_(port) {}

HttpClient::~HttpClient() {
    close();
}

void HttpClient::stop_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 here a second close does nothing, rather than closing a descriptor number that the
    // process may have handed out again.
    fd_ = -1;
    // Left-over bytes of the old connection would otherwise be parsed as the start of the next
    // answer.
    buffer_.clear();
}

bool HttpClient::connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (!source_.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // The port in `from` stays 0, so the system picks a free one. inet_pton takes numeric
        // addresses, so a name such as "localhost" fails here and for host_ below.
        if (::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close();
            return false;
        }
    }
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged,
    // which would slow a test that writes in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool HttpClient::write_raw(std::string_view bytes) {
    if (fd_ < 0 && !connect()) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
        // would end the test process. send may take part of the bytes, so the loop goes on with
        // the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool HttpClient::fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The time-out bounds one wait, not the whole answer: a server that sends a few bytes at a
    // time can hold a reader for longer than read_timeout_.
    int ready = ::poll(&p, 1, read_timeout_ * 1000);
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool HttpClient::peer_closed() {
    if (fd_ < 0) return true;
    // Unread bytes in the buffer count as a connection still in use, whatever the socket's state.
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, read_timeout_ * 1000) <= 0) return false;
    char c;
    // MSG_PEEK leaves the byte in the socket, so a later fill still gets it. A reset counts as
    // closed too, while a wait that times out above counts as open.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    return n <= 0;
}

HttpResponse HttpClient::read_response(bool head_request) {
    HttpResponse res;
    while (true) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return HttpResponse{};
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        // Starts afresh for each head, so that headers of an interim answer do not mix with those
        // of the final one.
        res = HttpResponse{};
        size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        size_t sp = status_line.find(' ');
        if (sp == std::string::npos) return HttpResponse{};
        // In "HTTP/1.1 404 Not Found" the first space is at index 8; atoi reads from index 9 and
        // stops at the next space, giving 404.
        res.status = std::atoi(status_line.c_str() + sp + 1);
        // A head without a line break is a bare status line; pos then starts at the end and the
        // header loop is skipped.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string_view line(head.data() + pos, next - pos);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos)
                res.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim(line.substr(colon + 1))));
            pos = next + 2;
        }
        if (res.status >= 100 && res.status < 200) continue;  // interim answer
        break;
    }
    // These answers carry no body even when they state a Content-Length; waiting for one would
    // last until the time-out.
    if (head_request || res.status == 204 || res.status == 304) return res;
    if (auto te = res.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
        while (true) {
            size_t le;
            while ((le = buffer_.find("\r\n")) == std::string::npos)
                if (!fill()) return HttpResponse{};
            // The size is hexadecimal and stoul stops at the first other character, so "1a;x=y"
            // gives 26 and a chunk extension is ignored.
            size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
            buffer_.erase(0, le + 2);
            // The two extra bytes are the line break after the chunk's data. For the last chunk,
            // of size 0, they are the empty line that ends the body.
            while (buffer_.size() < size + 2)
                if (!fill()) return HttpResponse{};
            res.body += buffer_.substr(0, size);
            buffer_.erase(0, size + 2);
            if (size == 0) break;
        }
        return res;
    }
    if (auto cl = res.header("content-length")) {
        size_t size = std::stoul(*cl);
        while (buffer_.size() < size)
            if (!fill()) return HttpResponse{};
        res.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return res;
    }
    // With no length given, the body runs until the server closes. A time-out ends it as well, and
    // what has arrived by then is returned with the status.
    while (fill()) {
    }
    res.body = std::move(buffer_);
    buffer_.clear();
    return res;
}

HttpResponse HttpClient::send(const HttpRequest& req) {
    std::string bytes = serialize_request(req, host_ + ":" + std::to_string(port_));
    // A kept connection that the server closed while idle is opened again, once.
    bool reused = fd_ >= 0;
    // A fresh connection gets one attempt and a kept one gets two. After the first failure
    // `reused` is cleared, so a failure on the new connection ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0 && !connect()) return HttpResponse{};
        HttpResponse res;
        if (write_raw(bytes)) res = read_response(req.method == "HEAD");
        if (res.status != 0) {
            // Closing now makes the next send open a new connection instead of first failing on
            // this one.
            if (auto c = res.header("connection"); c && lower(*c) == "close") close();
            return res;
        }
        close();
        if (!reused) break;
        reused = false;
    }
    return HttpResponse{};
}

HttpResponse HttpClient::get(std::string target, HeaderList headers) {
    HttpRequest req;
    req.target = std::move(target);
    req.headers = std::move(headers);
    return send(req);
}

HttpResponse HttpClient::post(std::string target, std::string body, HeaderList headers) {
    HttpRequest req;
    req.method = "POST";
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return send(req);
}

HttpResponse http_request(uint16_t port, std::string method, std::string target, HeaderList headers,
                          std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    // The server is asked to close after its answer, which also ends a body sent without a length.
    req.headers.emplace_back("Connection", "close");
    req.body = std::move(body);
    HttpClient client(port);
    if (!client.connect()) return HttpResponse{};
    // A failed write is not the end: the server may have answered and closed
    // before reading all of the body.
    (void)client.write_raw(serialize_request(req, "127.0.0.1:" + std::to_string(port)));
    return client.read_response(req.method == "HEAD");
}

HttpResponse post_json(uint16_t port, std::string target, std::string json, HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return http_request(port, "POST", std::move(target), std::move(headers), std::move(json));
}

}  // namespace tarveno::testing

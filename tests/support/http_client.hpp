// tests/support/http_client.hpp
// A tiny blocking HTTP/1.1 client over a raw socket, for tests that talk to a
// server on 127.0.0.1: keep-alive by default, custom method, headers and body,
// raw writes for malformed or pipelined input, and one-shot requests on a
// connection of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarveno::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;      // 0 when no answer came (closed connection, time-out)
    HeaderList headers;  // in the order received, names as sent
    std::string body;

    // First value of the header (any letter case), if present.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_all(std::string_view name) const;
    // Header names in lower case, in order.
    std::vector<std::string> header_names() const;
    // The first Set-Cookie value that sets the cookie of that name, whole.
    std::optional<std::string> set_cookie(std::string_view name) const;
    // "name=value" of that cookie, as a Cookie header sends it back; empty when not set.
    std::string cookie(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    HeaderList headers;
    std::string body;
    // Adds "content-length" for the body (for POST/PUT also when empty).
    bool add_content_length = true;
};

class HttpClient {
  public:
    explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request on the kept connection (opening one when needed) and
    // reads its answer. A HEAD request's answer has no body.
    HttpResponse send(const HttpRequest& req);
    HttpResponse get(std::string target, HeaderList headers = {});
    HttpResponse post(std::string target, std::string body, HeaderList headers = {});

    // Raw use: connect, write bytes as they stand, read one answer.
    bool connect();
    bool write_raw(std::string_view bytes);
    HttpResponse read_response(bool head_request = false);
    // Sends nothing more on this connection (its reading side stays open).
    void stop_sending();
    // True when the server has closed the connection (a read gives end of stream).
    bool peer_closed();
    void close();
    // Seconds that a read waits before it gives up (default 60).
    void set_read_timeout(int seconds) { read_timeout_ = seconds; }
    // The local address that the next connections are made from (another
    // loopback address, say, to look like another client).
    void set_source_address(std::string address) { source_ = std::move(address); }

  private:
    bool fill();  // reads more bytes into the buffer; false on end of stream or error
    std::string host_;
    std::string source_;
    uint16_t port_;
    int fd_ = -1;
    int read_timeout_ = 60;
    std::string buffer_;
};

// The serialised form of a request, as send() writes it.
std::string serialize_request(const HttpRequest& req, std::string_view host_header);

// One request on a connection of its own ("Connection: close"). The answer is
// read even when the server stopped reading the body early (a refused size).
HttpResponse http_request(uint16_t port, std::string method, std::string target, HeaderList headers = {},
                          std::string body = {});
// The same for a POST of a JSON body ("Content-Type: application/json" added).
HttpResponse post_json(uint16_t port, std::string target, std::string json, HeaderList headers = {});

}  // namespace tarveno::testing

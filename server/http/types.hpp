// server/http/types.hpp
// The request and answer types that handlers and layers see. No toolkit type
// leaks out of this header: the connection loop converts to and from them.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.hpp"

namespace tarveno {

// Default body limit of a route: 2 MiB.
inline constexpr size_t kDefaultBodyLimit = 2'097'152;

// Header fields in the order received or set; names compare without regard
// to ASCII letter case. A name may occur several times (set-cookie).
class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    // The value of the first field with this name, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every value of this name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of this name with one field (kept at the first one's place).
    void set(std::string_view name, std::string_view value);
    // Appends one more field, keeping the others.
    void add(std::string_view name, std::string_view value);
    // Removes every field of this name.
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    size_t size() const { return fields_.size(); }

  private:
    std::vector<Field> fields_;
};

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab: the values
// that may be read as text.
bool is_visible_ascii(std::string_view value);

// Why a streamed request body stopped before its end.
enum class BodyFault {
    OverBound,  // more bytes than the bound the handler set
    Cut,        // the connection ended or failed before the last byte
    TimedOut,   // the route's time-out came first
};

// The body of a route that takes it as it arrives (`streamed_body`), read by
// its handler on the blocking pool: nothing is read from the connection until
// the handler asks, so a handler may refuse a request before its body comes.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    // The length that the request announced (content-length), if any.
    virtual std::optional<uint64_t> announced_length() const = 0;
    // The most bytes the handler takes; more gives OverBound. Set before the first read.
    virtual void set_bound(uint64_t bound) = 0;
    // Waits for the next bytes and copies up to `size` of them; 0 at the body's end.
    [[nodiscard]] virtual std::expected<size_t, BodyFault> read(char* into, size_t size) = 0;
};

// An answer body written by pieces rather than held in memory.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // The exact number of bytes that the pieces will make.
    virtual uint64_t size() const = 0;
    // Fills up to `size` bytes; 0 at the end; the text of a failure, which
    // ends the connection with the answer cut.
    [[nodiscard]] virtual std::expected<size_t, std::string> read(char* into, size_t size) = 0;
};

struct Response;

struct Request {
    std::string method;  // as received: "GET", "HEAD", "POST", ...
    std::string path;    // the target before "?", as received (percent-encoded)
    std::string query;   // the target after the first "?", without it; empty when none
    Headers headers;
    std::string body;
    // Path parameters of the matched route, percent-decoded, by name.
    std::map<std::string, std::string, std::less<>> params;
    std::string peer;  // remote address and port of the connection ("host:port", "[v6]:port")

    // Set by the connection when the body was longer than the route's limit
    // (the body is then not read and stays empty).
    bool body_over_limit = false;
    // Set by the connection when the request is answered from its head, its
    // body left unread: over the rate limit; past its time-out while its
    // body waited for room; or refused by its route's check of the caller
    // (that refusal's answer).
    bool rate_limited = false;
    bool timed_out = false;
    std::shared_ptr<const Response> head_refusal;
    // The body of a `streamed_body` route (then `body` stays empty); null otherwise.
    std::shared_ptr<BodyReader> body_stream;

    std::string_view param(std::string_view name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string_view{} : std::string_view(it->second);
    }
    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

struct Response {
    uint16_t status = 200;
    Headers headers;
    std::string body;
    // Set instead of `body` for an answer written by pieces.
    std::shared_ptr<BodySource> body_source;

    // 200-style JSON answer: content-type "application/json".
    static Response json(uint16_t status, std::string body);
    // Plain-text answer: content-type "text/plain; charset=utf-8", the text as the whole body.
    static Response text(uint16_t status, std::string text);
    // An answer with no body and no content-type.
    static Response empty(uint16_t status);
};

}  // namespace tarveno

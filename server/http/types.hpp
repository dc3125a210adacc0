// server/http/types.hpp
// The request and answer types that handlers and layers see. No toolkit type
// leaks out of this header: the connection loop converts to and from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

    // 200-style JSON answer: content-type "application/json".
    static Response json(uint16_t status, std::string body);
    // Plain-text answer: content-type "text/plain; charset=utf-8", the text as the whole body.
    static Response text(uint16_t status, std::string text);
    // An answer with no body and no content-type.
    static Response empty(uint16_t status);
};

}  // namespace tarveno

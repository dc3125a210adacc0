/*
 * Builds the server's settings from environment variables, with a default for whatever is absent
 * or unreadable. Text goes through the two lookup helpers and numbers through a strict decimal
 * parser, so a bad number gives the default instead of stopping the start.
 */
#include "server/config.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

namespace tarveno {

// A variable set to nothing comes back as an empty string, not as absent; env_or_default is what
// treats the two alike.
std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::string env_or_default(const char* name, std::string_view fallback) {
    auto v = env_value(name);
    if (v && !v->empty()) return *v;
    return std::string(fallback);
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never passes max nor wraps. With max 65535 and value
        // 6553, a digit 5 passes (65530 / 10 = 6553) and a digit 6 is refused (65529 / 10 = 6552).
        // max must be at least 9, or max - digit would wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

unsigned worker_count(unsigned reported_processors) {
    return reported_processors >= 5 ? reported_processors : 4;
}

ServerConfig server_config_from_env() {
    ServerConfig c;
    // A present TARVENO_PORT is used even when unreadable: it never falls back to PORT.
    auto port_text = env_value("TARVENO_PORT");
    if (!port_text) port_text = env_value("PORT");
    c.port = 8787;
    if (port_text) {
        // A number out of range, such as 70000, leaves 8787 in place.
        if (auto p = parse_unsigned(*port_text, 65535)) c.port = static_cast<uint16_t>(*p);
    }
    c.local = env_or_default("TARVENO_LOCAL", "0") == "1";
    c.db_path = env_or_default("TARVENO_DB", "tarveno-web.db");
    // Needs c.local already read: local mode listens on the loopback address by default, other
    // modes on every interface.
    c.bind = env_or_default("TARVENO_BIND", c.local ? "127.0.0.1" : "0.0.0.0");
    c.web_dir = env_or_default("TARVENO_WEB_DIR", "");
    c.commerce_id = env_or_default("TARVENO_COMMERCE_ID", "");
    c.poll_secs = parse_unsigned(env_or_default("TARVENO_POLL_SECS", "10"), UINT64_MAX).value_or(10);
    // Unreadable, zero or past a terabyte: the default.
    c.body_budget_mb = parse_unsigned(env_or_default("TARVENO_BODY_BUDGET_MB", "64"), 1u << 20).value_or(64);
    if (c.body_budget_mb == 0) c.body_budget_mb = 64;
    c.connection_budget_mb =
        parse_unsigned(env_or_default("TARVENO_CONNECTION_BUDGET_MB", "48"), 1u << 20).value_or(48);
    if (c.connection_budget_mb == 0) c.connection_budget_mb = 48;
    c.dev_open = env_or_default("TARVENO_DEV_OPEN", "0") == "1";
    std::string origins = env_value("TARVENO_CORS_ORIGINS").value_or("");
    size_t start = 0;
    // The bound includes the end so that the last piece is read too. "a, b," gives "a", "b" and an
    // empty piece, which is dropped.
    while (start <= origins.size()) {
        size_t comma = origins.find(',', start);
        if (comma == std::string::npos) comma = origins.size();
        std::string piece = trim_unicode(std::string_view(origins).substr(start, comma - start));
        if (!piece.empty()) c.cors_origins.push_back(std::move(piece));
        start = comma + 1;
    }
    auto ack = env_value("TARVENO_ALLOW_PERMISSIVE_CORS");
    c.allow_permissive_cors = ack && *ack == kAckPhrase;
    return c;
}

}  // namespace tarveno

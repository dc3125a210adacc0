// server/config.hpp
// Server configuration, read once from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveno {

// The phrase that the two opt-in variables must hold exactly.
inline constexpr std::string_view kAckPhrase = "YES_ACCEPT_RISK_OF_OPEN_DEV";

struct ServerConfig {
    uint16_t port = 8787;
    bool local = false;
    std::string db_path = "tarveno-web.db";
    std::string bind = "0.0.0.0";
    std::string web_dir;      // empty = none
    std::string commerce_id;  // empty = none
    uint64_t poll_secs = 10;
    bool dev_open = false;
    std::vector<std::string> cors_origins;
    bool allow_permissive_cors = false;
    // Megabytes of request bodies held in memory at once (TARVENO_BODY_BUDGET_MB).
    uint64_t body_budget_mb = 64;
    // Megabytes that open connections and their unfinished requests hold at
    // once (TARVENO_CONNECTION_BUDGET_MB).
    uint64_t connection_budget_mb = 48;
};

// The variable's value when it is set, valid UTF-8 text and not empty.
std::optional<std::string> env_value(const char* name);
// The variable's value when set, valid and not empty; the default otherwise. Never trims.
std::string env_or_default(const char* name, std::string_view fallback);
ServerConfig server_config_from_env();

// Decimal unsigned parse: digits only, one optional leading "+", within max.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// Worker thread count: the processor count, never below 4.
unsigned worker_count(unsigned reported_processors);

}  // namespace tarveno

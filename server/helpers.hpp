// server/helpers.hpp
// Small pure helpers of the HTTP frame shared by handlers: hashing, JSON
// columns, comma spacing, and random identifiers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarveno {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA-256 of the message under the key (any key length), as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The JSON value of a stored text, or nothing when the text is not one JSON
// value (white space around it allowed) or nests more than 127 levels.
std::optional<nlohmann::json> json_from_text(std::string text);

// Every comma followed by one blank.
std::string space_commas(std::string_view text);

// A fresh version-4 UUID from the system's random source, hyphenated lower case (36 characters).
std::string random_uuid_v4();
// The same UUID form without hyphens (32 lower-case hexadecimal digits).
std::string random_uuid_v4_hex();

// Bytes as lower-case hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

}  // namespace tarveno

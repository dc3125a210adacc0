// core/base/ids.hpp
// Fresh identifiers: version-4 UUIDs from the operating system's random
// source, written as 32 lower-case hexadecimal digits (alone or after a type
// prefix) or in the hyphenated 36-character form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarveno {

// The 16 bytes of a fresh version-4 UUID in its standard byte order.
std::array<uint8_t, 16> new_uuid_v4_bytes();
// 32 lower-case hexadecimal digits of a fresh version-4 UUID, no hyphens.
std::string new_uuid_hex();
// The hyphenated lower-case form of a fresh version-4 UUID (36 characters).
std::string new_uuid_text();
// The prefix followed by new_uuid_hex(): "COM-3f2a…".
std::string new_prefixed_id(std::string_view prefix);
// The prefix followed by new_uuid_text(): "PRD-3f2a…-…".
std::string new_prefixed_uuid(std::string_view prefix);

}  // namespace tarveno

// core/base/digest.hpp
// SHA-256 and HMAC-SHA-256 digests written as lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace tarveno {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA-256 of the message under the key (any key length), as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace tarveno

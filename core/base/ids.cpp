#include "core/base/ids.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace tarveno {

std::array<uint8_t, 16> new_uuid_v4_bytes() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), raw, out.size());
    return out;
}

std::string new_uuid_hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    auto bytes = new_uuid_v4_bytes();
    std::string out;
    out.reserve(32);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::string new_uuid_text() {
    std::string hex = new_uuid_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

std::string new_prefixed_id(std::string_view prefix) {
    std::string out(prefix);
    out += new_uuid_hex();
    return out;
}

}  // namespace tarveno

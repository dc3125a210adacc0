#include "core/base/ids.hpp"

#include <sodium.h>

namespace tarveno {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
}

}  // namespace

// libsodium's generator reads the system's random source without a
// process-wide lock; libuuid reseeds the C library's generator under one on
// every call, which concurrent requests would queue on.
std::array<uint8_t, 16> new_uuid_v4_bytes() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<uint8_t, 16> out{};
    randombytes_buf(out.data(), out.size());
    out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);  // version 4
    out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return out;
}

std::string new_uuid_hex() {
    auto bytes = new_uuid_v4_bytes();
    std::string out;
    out.reserve(32);
    append_hex(out, bytes.data(), bytes.size());
    return out;
}

std::string new_uuid_text() {
    auto bytes = new_uuid_v4_bytes();
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        append_hex(out, &bytes[i], 1);
    }
    return out;
}

std::string new_prefixed_id(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 32);
    out += prefix;
    auto bytes = new_uuid_v4_bytes();
    append_hex(out, bytes.data(), bytes.size());
    return out;
}

std::string new_prefixed_uuid(std::string_view prefix) {
    return std::string(prefix) + new_uuid_text();
}

}  // namespace tarveno

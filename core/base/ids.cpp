#include "core/base/ids.hpp"

#include <sodium.h>

#include <algorithm>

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

namespace {

// Row ids come from the same source as new_uuid_v4_bytes, read 4 KiB at a
// time per thread: a write names dozens of new rows, often under the writer
// lock, and each read of the source is a system call. Only row ids (never
// secrets) are drawn from this buffer.
std::array<uint8_t, 16> buffered_uuid_v4_bytes() {
    struct Pool {
        std::array<uint8_t, 4096> bytes{};
        size_t used = 4096;
    };
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    thread_local Pool pool;
    if (pool.used == pool.bytes.size()) {
        randombytes_buf(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
    }
    std::array<uint8_t, 16> out{};
    std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), out.size(), out.begin());
    // What was handed out is not kept in memory.
    std::fill_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), out.size(), uint8_t{0});
    pool.used += out.size();
    out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);  // version 4
    out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return out;
}

}  // namespace

std::string new_prefixed_id(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 32);
    out += prefix;
    auto bytes = buffered_uuid_v4_bytes();
    append_hex(out, bytes.data(), bytes.size());
    return out;
}

std::string new_prefixed_uuid(std::string_view prefix) {
    return std::string(prefix) + new_uuid_text();
}

}  // namespace tarveno

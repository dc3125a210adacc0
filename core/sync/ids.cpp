/*
 * Draws sixteen random bytes from libuuid and spells them in hexadecimal, which the prefixed form
 * appends to the caller's text unchanged.
 */
#include "core/sync/ids.hpp"

#include <uuid/uuid.h>

namespace tarveno::sync {

std::string random_uuid_hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    uuid_t raw;
    uuid_generate_random(raw);
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        // High four bits first, so byte 0x4f becomes "4f".
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 15];
    }
    return out;
}

std::string new_prefixed_id(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 32);
    out.append(prefix);
    out += random_uuid_hex();
    return out;
}

}  // namespace tarveno::sync

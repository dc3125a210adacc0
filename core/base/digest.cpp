/*
 * Hashes or authenticates a whole byte string with libsodium and passes the raw digest to
 * to_hex(), after making sure that the library has been initialised.
 */
#include "core/base/digest.hpp"

#include <sodium.h>

#include "core/base/text.hpp"

namespace tarveno {

namespace {

bool sodium_ready() {
    // The static runs sodium_init() once per process, even when several threads arrive together.
    // It returns 1 when already initialised, hence the test for >= 0 rather than 0.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    sodium_ready();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    sodium_ready();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, mac);
    return to_hex(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace tarveno

#include "server/local/backup_file.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/auth/credentials.hpp"

namespace tarveno {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Argon2id, version 0x13, 19,456 KiB, 2 passes, 1 lane, 32 bytes.
std::expected<void, std::string> derive_key(std::string_view passphrase, const unsigned char* salt,
                                            unsigned char* key) {
    if (!sodium_ready()) return std::unexpected(std::string("libsodium indisponible"));
    Argon2Permit permit;
    int rc = crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, passphrase.data(),
                           passphrase.size(), salt, kArgon2Passes,
                           static_cast<size_t>(kArgon2MemoryKib) * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) return std::unexpected(std::string("mémoire insuffisante pour Argon2id"));
    return {};
}

// Wipes the key when the derivation's caller leaves.
struct KeyBytes {
    unsigned char bytes[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {};
    ~KeyBytes() { sodium_memzero(bytes, sizeof bytes); }
};

}  // namespace

PassphraseHeader read_passphrase_header(const Headers& headers) {
    PassphraseHeader out;
    auto value = headers.get("x-tarveno-phrase");
    if (!value) return out;
    for (char c : *value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            out.kind = PassphraseHeader::Kind::Refused;
            return out;
        }
    }
    std::string_view v = *value;
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    if (v.empty()) return out;
    out.kind = PassphraseHeader::Kind::Given;
    out.passphrase = std::string(v);
    return out;
}

std::optional<std::string> backup_passphrase(const Headers& headers) {
    auto h = read_passphrase_header(headers);
    if (h.kind != PassphraseHeader::Kind::Given) return std::nullopt;
    return std::move(h.passphrase);
}

std::expected<std::string, std::string> random_bytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        ssize_t n = getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<size_t>(n);
    }
    return out;
}

std::expected<std::string, std::string> encrypt_backup(std::string_view plain, std::string_view passphrase) {
    std::string_view trimmed = passphrase;
    while (!trimmed.empty() && (is_blank(trimmed.front()) || trimmed.front() == '\n' || trimmed.front() == '\r'))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && (is_blank(trimmed.back()) || trimmed.back() == '\n' || trimmed.back() == '\r'))
        trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::unexpected(std::string("phrase de passe vide"));
    auto salt = random_bytes(kBackupSaltLen);
    if (!salt) return std::unexpected("source d'aléa indisponible : " + salt.error());
    auto nonce = random_bytes(kBackupNonceLen);
    if (!nonce) return std::unexpected("source d'aléa indisponible : " + nonce.error());
    KeyBytes key;
    if (auto d = derive_key(passphrase, reinterpret_cast<const unsigned char*>(salt->data()), key.bytes); !d)
        return std::unexpected("dérivation de la clé impossible : " + d.error());

    std::string out;
    out.resize(plain.size() + kBackupOverhead);
    std::memcpy(out.data(), kBackupMagic.data(), kBackupMagic.size());
    std::memcpy(out.data() + 8, salt->data(), kBackupSaltLen);
    std::memcpy(out.data() + 24, nonce->data(), kBackupNonceLen);
    unsigned long long sealed_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data() + 48), &sealed_len,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr,
        reinterpret_cast<const unsigned char*>(nonce->data()), key.bytes);
    if (rc != 0 || sealed_len != plain.size() + kBackupTagLen)
        return std::unexpected(std::string("chiffrement de la sauvegarde impossible"));
    return out;
}

std::expected<std::string, std::string> decrypt_backup(std::string_view file, std::string_view passphrase) {
    if (file.size() < 49 || !is_encrypted_backup(file)) return std::unexpected(std::string(kNotEncryptedBackup));
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    KeyBytes key;
    if (auto d = derive_key(passphrase, bytes + 8, key.bytes); !d)
        return std::unexpected("dérivation de la clé impossible : " + d.error());
    size_t sealed = file.size() - 48;
    if (sealed < kBackupTagLen) return std::unexpected(std::string(kWrongPassphrase));
    std::string plain(sealed - kBackupTagLen, '\0');
    unsigned long long plain_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                        nullptr, bytes + 48, sealed, nullptr, 0, bytes + 24,
                                                        key.bytes);
    if (rc != 0) return std::unexpected(std::string(kWrongPassphrase));
    plain.resize(plain_len);
    return plain;
}

}  // namespace tarveno

// server/local/backup_file.hpp
// The encrypted backup file ("TRVNBK01", salt, nonce, XChaCha20-Poly1305
// cipher text and tag, key by Argon2id) and the passphrase header that asks for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/types.hpp"

namespace tarveno {

inline constexpr std::string_view kBackupMagic = "TRVNBK01";
inline constexpr size_t kBackupSaltLen = 16;
inline constexpr size_t kBackupNonceLen = 24;
inline constexpr size_t kBackupTagLen = 16;
inline constexpr size_t kBackupKeyLen = 32;
// magic + salt + nonce
inline constexpr size_t kBackupHeaderLen = 48;
// magic + salt + nonce + tag
inline constexpr size_t kBackupOverhead = 64;

inline constexpr std::string_view kWrongPassphrase =
    "Phrase de passe incorrecte, ou sauvegarde altérée. Aucune donnée n'a été touchée.";
// The answer to an encrypted backup sent without a passphrase (14 blanks after "sa").
inline constexpr std::string_view kPassphraseRequired =
    "Cette sauvegarde est chiffrée : saisissez la phrase de passe utilisée lors de sa              création.";
inline constexpr std::string_view kNotEncryptedBackup = "ce fichier n'est pas une sauvegarde chiffrée TARVENO";

// What the header x-tarveno-phrase holds (first value only).
struct PassphraseHeader {
    enum class Kind {
        Absent,   // no header, or only blanks and tabs
        Given,    // a usable passphrase, trimmed of blanks and tabs at both ends
        Refused,  // a byte outside TAB and 0x20..0x7E
    };
    Kind kind = Kind::Absent;
    std::string passphrase;
};
PassphraseHeader read_passphrase_header(const Headers& headers);
// The passphrase, or none (absent, blank or refused alike).
std::optional<std::string> backup_passphrase(const Headers& headers);

// The answer to a refused passphrase header (400).
inline constexpr std::string_view kRefusedPassphrase =
    "Phrase de passe refusée : seuls les caractères ASCII visibles, les espaces et les tabulations sont "
    "acceptés.";

// `count` bytes of the operating system's random source.
[[nodiscard]] std::expected<std::string, std::string> random_bytes(size_t count);
// Seals a database copy. Runs Argon2 under the process-wide permit.
[[nodiscard]] std::expected<std::string, std::string> encrypt_backup(std::string_view plain,
                                                                     std::string_view passphrase);
// Opens a sealed file again.
[[nodiscard]] std::expected<std::string, std::string> decrypt_backup(std::string_view file,
                                                                     std::string_view passphrase);

using BackupKey = std::array<unsigned char, kBackupKeyLen>;
using BackupTag = std::array<unsigned char, kBackupTagLen>;

// The key of an encrypted backup: Argon2id (version 0x13, 19,456 KiB, 2
// passes, 1 lane) of the passphrase with the 16-byte salt, under the
// process-wide permit. The failure is the derivation's own description.
[[nodiscard]] std::expected<BackupKey, std::string> derive_backup_key(std::string_view passphrase,
                                                                      const unsigned char* salt);

// XChaCha20-Poly1305 with empty associated data, by pieces of any length:
// the key stream runs from block 1 on, the Poly1305 key is the first 32
// bytes of block 0, and the tag covers the cipher text, its padding to 16
// bytes and the two lengths, so that the pieces put together are byte for
// byte what the one-shot construction gives. A cipher seals or opens, not both.
class BackupCipher {
  public:
    BackupCipher(const BackupKey& key, const unsigned char* nonce);
    ~BackupCipher();
    BackupCipher(const BackupCipher&) = delete;
    BackupCipher& operator=(const BackupCipher&) = delete;

    // Enciphers n bytes (in and out may be the same place) and authenticates the cipher text.
    void seal(const unsigned char* in, size_t n, unsigned char* out);
    // Authenticates n bytes of cipher text, then deciphers them (in and out may be the same place).
    void open(const unsigned char* in, size_t n, unsigned char* out);
    // The tag of everything sealed or opened so far; once, at the end.
    BackupTag tag();

  private:
    void apply_stream(const unsigned char* in, size_t n, unsigned char* out);
    struct State;
    std::unique_ptr<State> state_;
};

// A fresh encrypted backup: its 48-byte header (magic, salt, nonce), drawn
// and derived as for encrypt_backup, and the cipher that seals what follows.
struct BackupSeal {
    std::string header;
    std::unique_ptr<BackupCipher> cipher;
};
[[nodiscard]] std::expected<BackupSeal, std::string> begin_backup_seal(std::string_view passphrase);

// Opens an encrypted backup as its bytes arrive, in pieces of any length:
// the 48-byte header first (the key is derived then), the last 16 bytes held
// back as the tag. Nothing deciphered may be used before finish() says true.
class BackupOpener {
  public:
    explicit BackupOpener(std::string passphrase) : passphrase_(std::move(passphrase)) {}
    // Appends to `plain` what these bytes decipher; a key-derivation failure is its message.
    [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes, std::string& plain);
    // True when the whole file has come and its tag matches.
    [[nodiscard]] bool finish();

  private:
    std::string passphrase_;
    std::string header_;
    std::string held_;  // the last bytes received, up to the tag's length
    std::unique_ptr<BackupCipher> cipher_;
};

// True when the bytes begin with the magic of an encrypted backup.
inline bool is_encrypted_backup(std::string_view bytes) {
    return bytes.starts_with(kBackupMagic);
}

}  // namespace tarveno

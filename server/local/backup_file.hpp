// server/local/backup_file.hpp
// The encrypted backup file ("TRVNBK01", salt, nonce, XChaCha20-Poly1305
// cipher text and tag, key by Argon2id) and the passphrase header that asks for it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/types.hpp"

namespace tarveno {

inline constexpr std::string_view kBackupMagic = "TRVNBK01";
inline constexpr size_t kBackupSaltLen = 16;
inline constexpr size_t kBackupNonceLen = 24;
inline constexpr size_t kBackupTagLen = 16;
// magic + salt + nonce + tag
inline constexpr size_t kBackupOverhead = 64;

inline constexpr std::string_view kWrongPassphrase =
    "Phrase de passe incorrecte, ou sauvegarde altérée. Aucune donnée n'a été touchée.";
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

// True when the bytes begin with the magic of an encrypted backup.
inline bool is_encrypted_backup(std::string_view bytes) {
    return bytes.starts_with(kBackupMagic);
}

}  // namespace tarveno

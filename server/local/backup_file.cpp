/*
 * Encrypts and decrypts backups under a passphrase. A file is a magic, a salt and a nonce in
 * clear, then XChaCha20 cipher text, then a Poly1305 tag; the key comes from Argon2id over the
 * passphrase and salt. Writers call begin_backup_seal, emit its header, pass the data through seal
 * and end with tag. Readers push file bytes through BackupOpener::feed in pieces of any size, then
 * call finish; the plain text that feed gives is unverified until finish returns true.
 */
#include "server/local/backup_file.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/auth/credentials.hpp"

namespace tarveno {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool sodium_ready() {
    // The static makes sodium_init run once, even with several threads arriving together. It
    // returns 1 when the library was already initialised, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Trims blanks, tabs and line ends at both ends.
std::string_view trimmed_phrase(std::string_view p) {
    auto is_space = [](char c) { return is_blank(c) || c == '\n' || c == '\r'; };
    while (!p.empty() && is_space(p.front())) p.remove_prefix(1);
    while (!p.empty() && is_space(p.back())) p.remove_suffix(1);
    return p;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// A missing header or one holding only blanks gives the default-built result. The byte check
// covers the raw value before trimming, and inner blanks are kept: "  two words " gives "two
// words".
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

// Merges a refused header with an absent one; a caller that must tell them apart needs
// read_passphrase_header.
std::optional<std::string> backup_passphrase(const Headers& headers) {
    auto h = read_passphrase_header(headers);
    if (h.kind != PassphraseHeader::Kind::Given) return std::nullopt;
    return std::move(h.passphrase);
}

std::expected<std::string, std::string> random_bytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // resumes at `done` until the string is full.
        ssize_t n = getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<size_t>(n);
    }
    return out;
}

// `salt` must point to as many bytes as crypto_pwhash expects, which can't be checked here. The
// passes and memory size aren't stored as fields in the header, so changing either constant gives
// another key for existing files.
std::expected<BackupKey, std::string> derive_backup_key(std::string_view passphrase, const unsigned char* salt) {
    if (!sodium_ready()) return std::unexpected(std::string("libsodium indisponible"));
    BackupKey key{};
    // A local object, so it is held through the whole hash and released on every return after it.
    Argon2Permit permit;
    int rc = crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt, kArgon2Passes,
                           static_cast<size_t>(kArgon2MemoryKib) * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) return std::unexpected(std::string("mémoire insuffisante pour Argon2id"));
    return key;
}

// ---- The cipher by pieces ---------------------------------------------------------

struct BackupCipher::State {
    BackupKey key{};
    unsigned char nonce[kBackupNonceLen] = {};
    crypto_onetimeauth_poly1305_state mac{};
    uint64_t next_block = 1;   // block 0 gave the Poly1305 key
    unsigned char spare[64] = {};  // key stream of a block begun by an earlier piece
    // Index of the next unused byte in `spare`; 64 means none is left.
    size_t spare_used = 64;
    uint64_t length = 0;
    // Wipes the key, MAC state and key stream before the members are destroyed. Members must stay
    // plain data, because this would also clear the pointers of one that owns memory.
    ~State() { sodium_memzero(this, sizeof *this); }
};

BackupCipher::BackupCipher(const BackupKey& key, const unsigned char* nonce) : state_(std::make_unique<State>()) {
    (void)sodium_ready();
    state_->key = key;
    std::memcpy(state_->nonce, nonce, kBackupNonceLen);
    unsigned char block0[64] = {};
    // The first 32 bytes of block 0 key the MAC, so data must never be encrypted with that block.
    crypto_stream_xchacha20(block0, sizeof block0, state_->nonce, state_->key.data());
    crypto_onetimeauth_poly1305_init(&state_->mac, block0);
    sodium_memzero(block0, sizeof block0);
}

BackupCipher::~BackupCipher() = default;

// Gives the same output however the data is cut. Pieces of 100 and 50 bytes: the first takes block
// 1 whole and 36 bytes of block 2; the second takes the 28 left in `spare`, then 22 bytes of block
// 3.
void BackupCipher::apply_stream(const unsigned char* in, size_t n, unsigned char* out) {
    State& st = *state_;
    while (n > 0 && st.spare_used < 64) {
        *out++ = *in++ ^ st.spare[st.spare_used++];
        --n;
    }
    const size_t whole = n / 64 * 64;
    if (whole > 0) {
        crypto_stream_xchacha20_xor_ic(out, in, whole, st.nonce, st.next_block, st.key.data());
        st.next_block += whole / 64;
        in += whole;
        out += whole;
        n -= whole;
    }
    if (n > 0) {
        // XOR over zeros yields the bare key stream, so the previous block must be cleared first.
        std::memset(st.spare, 0, sizeof st.spare);
        crypto_stream_xchacha20_xor_ic(st.spare, st.spare, sizeof st.spare, st.nonce, st.next_block++,
                                       st.key.data());
        st.spare_used = 0;
        while (n > 0) {
            *out++ = *in++ ^ st.spare[st.spare_used++];
            --n;
        }
    }
}

void BackupCipher::seal(const unsigned char* in, size_t n, unsigned char* out) {
    apply_stream(in, n, out);
    // The MAC covers cipher text, so it runs after encryption here and before decryption in open,
    // where an in-place call would otherwise have overwritten its input.
    crypto_onetimeauth_poly1305_update(&state_->mac, out, n);
    state_->length += n;
}

void BackupCipher::open(const unsigned char* in, size_t n, unsigned char* out) {
    crypto_onetimeauth_poly1305_update(&state_->mac, in, n);
    apply_stream(in, n, out);
    state_->length += n;
}

// Call once, after the last piece: it ends the MAC state.
BackupTag BackupCipher::tag() {
    static const unsigned char zeros[16] = {};
    State& st = *state_;
    // Empty associated data: no bytes and no padding before the cipher text.
    crypto_onetimeauth_poly1305_update(&st.mac, zeros, (16 - st.length % 16) % 16);
    unsigned char lengths[16] = {};
    // The first eight bytes stay zero for the empty associated data; the cipher text length
    // follows in little-endian order, so 300 puts 44 and 1 in bytes 8 and 9.
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<unsigned char>(st.length >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st.mac, lengths, sizeof lengths);
    BackupTag out{};
    crypto_onetimeauth_poly1305_final(&st.mac, out.data());
    return out;
}

std::expected<BackupSeal, std::string> begin_backup_seal(std::string_view passphrase) {
    // Trimming serves only this emptiness test. The key uses the phrase as given, so outer blanks
    // count and the reader must supply the same bytes.
    if (trimmed_phrase(passphrase).empty()) return std::unexpected(std::string("phrase de passe vide"));
    auto salt = random_bytes(kBackupSaltLen);
    if (!salt) return std::unexpected("source d'aléa indisponible : " + salt.error());
    auto nonce = random_bytes(kBackupNonceLen);
    if (!nonce) return std::unexpected("source d'aléa indisponible : " + nonce.error());
    auto key = derive_backup_key(passphrase, bytes_of(*salt));
    if (!key) return std::unexpected("dérivation de la clé impossible : " + key.error());
    BackupSeal out;
    out.header = std::string(kBackupMagic) + *salt + *nonce;
    out.cipher = std::make_unique<BackupCipher>(*key, bytes_of(*nonce));
    // The cipher holds its own copy of the key, so this one can be wiped.
    sodium_memzero(key->data(), key->size());
    return out;
}

std::expected<void, std::string> BackupOpener::feed(std::string_view bytes, std::string& plain) {
    if (!cipher_) {
        // The header may arrive over several calls; no plain text comes out until it is complete
        // and the key is derived.
        const size_t take = std::min(bytes.size(), kBackupHeaderLen - header_.size());
        header_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (header_.size() < kBackupHeaderLen) return {};
        auto key = derive_backup_key(passphrase_, bytes_of(header_) + kBackupMagic.size());
        if (!key) return std::unexpected("dérivation de la clé impossible : " + key.error());
        cipher_ = std::make_unique<BackupCipher>(*key, bytes_of(header_) + kBackupMagic.size() + kBackupSaltLen);
        sodium_memzero(key->data(), key->size());
    }
    // Whatever goes past the last 16 bytes received is cipher text.
    const size_t total = held_.size() + bytes.size();
    if (total <= kBackupTagLen) {
        held_.append(bytes);
        return {};
    }
    // With 16 bytes held and 10 arriving, 10 held bytes are released and the other 6 join the new
    // 10. With 100 arriving, all 16 held go first, then 84 new ones, and the last 16 are kept.
    size_t release = total - kBackupTagLen;
    const size_t from_held = std::min(release, held_.size());
    const size_t start = plain.size();
    // Output is appended, so a caller may empty `plain` between calls.
    plain.resize(start + release);
    auto* out = reinterpret_cast<unsigned char*>(plain.data() + start);
    cipher_->open(bytes_of(held_), from_held, out);
    cipher_->open(bytes_of(bytes), release - from_held, out + from_held);
    held_.erase(0, from_held);
    held_.append(bytes.substr(release - from_held));
    return {};
}

bool BackupOpener::finish() {
    // False for a file that ended inside its header or before a full tag.
    if (!cipher_ || held_.size() < kBackupTagLen) return false;
    const BackupTag computed = cipher_->tag();
    return crypto_verify_16(computed.data(), bytes_of(held_)) == 0;
}

// ---- Whole files in memory --------------------------------------------------------

std::expected<std::string, std::string> encrypt_backup(std::string_view plain, std::string_view passphrase) {
    auto seal = begin_backup_seal(passphrase);
    if (!seal) return std::unexpected(seal.error());
    std::string out = std::move(seal->header);
    const size_t at = out.size();
    out.resize(at + plain.size() + kBackupTagLen);
    auto* cipher = reinterpret_cast<unsigned char*>(out.data() + at);
    seal->cipher->seal(bytes_of(plain), plain.size(), cipher);
    const BackupTag tag = seal->cipher->tag();
    std::memcpy(cipher + plain.size(), tag.data(), tag.size());
    return out;
}

std::expected<std::string, std::string> decrypt_backup(std::string_view file, std::string_view passphrase) {
    if (file.size() < 49 || !is_encrypted_backup(file)) return std::unexpected(std::string(kNotEncryptedBackup));
    BackupOpener opener{std::string(passphrase)};
    std::string plain;
    // Room for more than feed will write, so its resize doesn't reallocate and leave a stray copy
    // of the plain text.
    plain.reserve(file.size() - kBackupHeaderLen);
    if (auto fed = opener.feed(file, plain); !fed) return std::unexpected(fed.error());
    if (!opener.finish()) {
        // Unverified plain text is wiped, not returned. An altered file gives the same error as a
        // wrong passphrase, since both show only as a differing tag.
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(std::string(kWrongPassphrase));
    }
    return plain;
}

}  // namespace tarveno

// The encrypted backup file: round trip, its exact layout, and every way a
// file or a passphrase can be wrong.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "server/local/backup_file.hpp"

namespace tarveno {
namespace {

// Checks the encrypted backup format at three levels that have to agree. Whole strings go through
// encrypt_backup and decrypt_backup, where altered copies of one good file pin the error given.
// The passphrase header is read on its own, then fed into a sealing. Last, BackupCipher and
// BackupOpener work by pieces and are held against libsodium's one-shot call, which serves as the
// reference for the bytes. The helpers share no state, and apart from random keys, salts and
// nonces their data is the same on each run.
std::string sample_plain() {
    std::string s = "SQLite format 3";
    s.push_back('\0');
    // The values repeat with a period of 251, so the sample is 15 letters, a zero byte and 5000
    // bytes: 5016 in all. The zero byte shows that lengths, not C strings, carry the data.
    for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>(i * 7 % 251));
    return s;
}

Headers phrase_header(std::string_view value) {
    Headers h;
    h.add("x-tarveno-phrase", value);
    return h;
}

TEST(BackupFile, RoundTripLayoutAndFreshSaltAndNonce) {
    const std::string plain = sample_plain();
    auto a = encrypt_backup(plain, "le chat dort");
    auto b = encrypt_backup(plain, "le chat dort");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // 64 is 8 bytes of magic, 16 of salt, 24 of nonce and 16 of tag, so 5016 bytes become 5080.
    // The offsets below follow from that order.
    EXPECT_EQ(a->size(), plain.size() + 64);
    EXPECT_TRUE(a->starts_with("TRVNBK01"));
    EXPECT_NE(a->substr(8, 16), b->substr(8, 16));   // salt
    EXPECT_NE(a->substr(24, 24), b->substr(24, 24));  // nonce
    EXPECT_NE(a->substr(48), b->substr(48));
    EXPECT_EQ(decrypt_backup(*a, "le chat dort").value(), plain);
    EXPECT_EQ(decrypt_backup(*b, "le chat dort").value(), plain);

    auto empty = encrypt_backup("", "x");
    ASSERT_TRUE(empty);
    // Nothing to encrypt still gives a header and a tag, so an empty backup can be told from a
    // truncated one.
    EXPECT_EQ(empty->size(), 64u);
    EXPECT_EQ(decrypt_backup(*empty, "x").value(), "");

    EXPECT_EQ(encrypt_backup(plain, " \t ").error(), "phrase de passe vide");
}

TEST(BackupFile, AlteredOrTruncatedFilesAndWrongPassphrases) {
    const std::string plain = sample_plain();
    const std::string good = encrypt_backup(plain, "phrase").value();
    // Works on a copy, so each case differs from the good file by a single bit.
    auto flip = [&](size_t at) {
        std::string f = good;
        f[at] = static_cast<char>(f[at] ^ 0x01);
        return f;
    };
    struct Case {
        const char* name;
        std::string file;
        std::string passphrase;
        std::string_view error;
    };
    // The magic and the length decide first: a file with the right magic needs more than the 48
    // header bytes, so 48 gives kNotEncryptedBackup and 49 gives kWrongPassphrase. Past that point
    // a wrong key and damaged bytes fail alike, hence one error for both. The "phrase " case shows
    // that decrypt_backup doesn't trim; trimming belongs to the header reader.
    const std::vector<Case> cases = {
        {"wrong passphrase", good, "Phrase", kWrongPassphrase},
        {"passphrase with one more blank", good, "phrase ", kWrongPassphrase},
        {"flipped magic", flip(3), "phrase", kNotEncryptedBackup},
        {"flipped salt", flip(8), "phrase", kWrongPassphrase},
        {"flipped last salt byte", flip(23), "phrase", kWrongPassphrase},
        {"flipped nonce", flip(30), "phrase", kWrongPassphrase},
        {"flipped cipher text", flip(48 + 1000), "phrase", kWrongPassphrase},
        {"flipped tag", flip(good.size() - 1), "phrase", kWrongPassphrase},
        {"truncated by one byte", good.substr(0, good.size() - 1), "phrase", kWrongPassphrase},
        {"truncated to 63 bytes", good.substr(0, 63), "phrase", kWrongPassphrase},
        {"truncated to 49 bytes", good.substr(0, 49), "phrase", kWrongPassphrase},
        {"truncated to 48 bytes", good.substr(0, 48), "phrase", kNotEncryptedBackup},
        {"magic only", "TRVNBK01", "phrase", kNotEncryptedBackup},
        {"a plain database", plain, "phrase", kNotEncryptedBackup},
        {"extended by one byte", good + "x", "phrase", kWrongPassphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decrypt_backup(c.file, c.passphrase);
        // Must stop here on success, since error() may not be read from a result that holds a
        // value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(BackupFile, PassphraseHeader) {
    using Kind = PassphraseHeader::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> value;
        Kind kind;
        std::string passphrase;
    };
    // Blank values count as no passphrase, while a byte outside visible ASCII, blank and tab
    // refuses the whole value. "!" (0x21) and "~" (0x7E) are the ends of the visible range; DEL
    // (0x7F) is just past it.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, Kind::Absent, ""},
        {"empty", "", Kind::Absent, ""},
        {"blanks and tabs only", " \t  \t", Kind::Absent, ""},
        {"plain", "secret", Kind::Given, "secret"},
        {"trimmed at both ends, inner blanks kept", "\t  mon  secret\t ", Kind::Given, "mon  secret"},
        {"visible ASCII edges", "!~", Kind::Given, "!~"},
        {"accented letter", "caf\xC3\xA9", Kind::Refused, ""},
        {"line feed inside", "a\nb", Kind::Refused, ""},
        {"DEL byte", "a\x7F", Kind::Refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        // Without a value h keeps no header at all, which is a different input from a header with
        // an empty value.
        if (c.value) h = phrase_header(*c.value);
        auto r = read_passphrase_header(h);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.passphrase, c.passphrase);
        // backup_passphrase gives nothing for both Absent and Refused, so a caller that must tell
        // them apart needs the kind from read_passphrase_header.
        EXPECT_EQ(backup_passphrase(h).has_value(), c.kind == Kind::Given);
    }
    // Only the first header value counts.
    Headers two;
    two.add("x-tarveno-phrase", "premier");
    two.add("x-tarveno-phrase", "second");
    EXPECT_EQ(backup_passphrase(two).value(), "premier");

    // A trimmed header gives the same key as the bare passphrase.
    const std::string sealed = encrypt_backup(sample_plain(), *backup_passphrase(phrase_header(" clef\t"))).value();
    EXPECT_TRUE(decrypt_backup(sealed, "clef"));
}

// Bytes that differ from one position to the next (not a repeated pattern).
std::string varied_bytes(size_t n) {
    std::string s(n, '\0');
    // The start must not be zero: shifts and exclusive ors would then yield zero for ever. Being
    // fixed, it gives the same bytes on each run.
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The one-shot construction that earlier files were written with.
std::string one_shot_seal(std::string_view plain, const BackupKey& key, const unsigned char* nonce) {
    // libsodium writes the tag straight after the cipher text, so the buffer needs room for both;
    // an empty plain text yields the tag alone.
    std::string out(plain.size() + kBackupTagLen, '\0');
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               nullptr, 0, nullptr, nonce, key.data());
    return out;
}

// Sealing by pieces gives the one-shot bytes, and opening by pieces takes
// them back, whatever the sizes of the file and of its pieces: around the
// 64-byte blocks of the key stream, the 16-byte Poly1305 blocks and the
// 1 MiB pieces of the server.
TEST(BackupFile, PiecesGiveTheOneShotBytes) {
    // sodium_init gives 0 the first time and 1 when already done, so just a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    BackupKey key{};
    randombytes_buf(key.data(), key.size());
    unsigned char nonce[kBackupNonceLen];
    randombytes_buf(nonce, sizeof nonce);
    const size_t mib = size_t{1} << 20;
    const std::vector<size_t> sizes = {0,   1,   15,  16,       17,       63,      64,          65,
                                       127, 128, 129, 4095,     4096,     4097,    mib - 1,     mib,
                                       mib + 1,   mib + 64,  3 * mib + 7, 5 * mib + 33};
    // Each list is cycled through until the data runs out. With the third, the pieces end at 63,
    // 128 and 4227: one byte short of a 64-byte block, on a boundary, then 3 bytes past one.
    const std::vector<std::vector<size_t>> steps = {{mib}, {1, 7, 64, 1000, 65536}, {63, 65, 4096 + 3}};
    for (size_t size : sizes) {
        const std::string plain = varied_bytes(size);
        const std::string expected = one_shot_seal(plain, key, nonce);
        for (const auto& step : steps) {
            SCOPED_TRACE(std::to_string(size) + " bytes, pieces from " + std::to_string(step.front()));
            BackupCipher sealer(key, nonce);
            std::string sealed(size, '\0');
            size_t at = 0;
            for (size_t i = 0; at < size; ++i) {
                // The last piece is cut to what remains: 65 bytes with the second list go as 1, 7
                // and 57. Size 0 never enters the loop, so the tag is asked for with no piece
                // sealed.
                const size_t n = std::min(step[i % step.size()], size - at);
                sealer.seal(reinterpret_cast<const unsigned char*>(plain.data() + at), n,
                            reinterpret_cast<unsigned char*>(sealed.data() + at));
                at += n;
            }
            const BackupTag tag = sealer.tag();
            sealed.append(reinterpret_cast<const char*>(tag.data()), tag.size());
            ASSERT_EQ(sealed, expected);

            // The file as the previous version wrote it opens by pieces.
            const std::string file = "TRVNBK01" + std::string(16, 's') +
                                     std::string(reinterpret_cast<const char*>(nonce), sizeof nonce) + expected;
            // A second object is needed because the first has already moved through its key stream
            // and tag.
            BackupCipher opener(key, nonce);
            std::string opened(size, '\0');
            at = 0;
            for (size_t i = 0; at < size; ++i) {
                const size_t n = std::min(step[i % step.size()], size - at);
                opener.open(reinterpret_cast<const unsigned char*>(expected.data() + at), n,
                            reinterpret_cast<unsigned char*>(opened.data() + at));
                at += n;
            }
            EXPECT_EQ(opened, plain);
            // open hands out plain text before anything is verified; comparing the tag is left to
            // the caller.
            EXPECT_EQ(opener.tag(), tag);
        }
    }
}

// The whole-file functions agree with the one-shot construction under the
// key that the passphrase and salt give, and the opener fed in odd pieces
// takes back a file of several pieces and refuses it altered anywhere.
TEST(BackupFile, OpenerByPiecesChecksTheTagLast) {
    const std::string plain = varied_bytes((size_t{3} << 20) + 100);
    const std::string file = encrypt_backup(plain, "phrase").value();
    // The salt starts right after the 8 magic bytes and the nonce after the salt, at 24. Both
    // pointers look into file, which must stay alive and unchanged while they are used.
    const auto key = derive_backup_key("phrase", reinterpret_cast<const unsigned char*>(file.data() + 8)).value();
    const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + 24);
    EXPECT_EQ(file.substr(kBackupHeaderLen), one_shot_seal(plain, key, nonce));

    auto open_in_pieces = [](const std::string& f, size_t step) {
        BackupOpener opener("phrase");
        std::string out;
        // feed is expected to accept altered bytes too, so what gathers in out can't be relied on
        // until finish has answered true.
        for (size_t at = 0; at < f.size(); at += step) EXPECT_TRUE(opener.feed(std::string_view(f).substr(at, step), out));
        return std::make_pair(opener.finish(), out);
    };
    // A step of 13 splits the header over four feeds, the fourth carrying its last 9 bytes and the
    // first 4 of the cipher text.
    for (size_t step : {size_t{1} << 20, size_t{4099}, size_t{13}}) {
        SCOPED_TRACE(step);
        auto [ok, out] = open_in_pieces(file, step);
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, plain);
        // In order: the first cipher byte, the first byte of the second piece at the 1 MiB step,
        // the last byte of the first MiB of cipher text, the last cipher byte and the last tag
        // byte.
        for (size_t at : {size_t{48}, size_t{1} << 20, (size_t{1} << 20) + 47, file.size() - 17, file.size() - 1}) {
            SCOPED_TRACE(at);
            std::string altered = file;
            altered[at] = static_cast<char>(altered[at] ^ 0x01);
            EXPECT_FALSE(open_in_pieces(altered, step).first);
        }
        // One byte short, the final 16 bytes are the last cipher byte and 15 bytes of the tag, so
        // the comparison fails.
        EXPECT_FALSE(open_in_pieces(file.substr(0, file.size() - 1), step).first);
    }
    // Fewer bytes than a tag after the header.
    EXPECT_FALSE(open_in_pieces(file.substr(0, 63), 5).first);
}

TEST(BackupFile, RandomBytes) {
    auto a = random_bytes(24);
    auto b = random_bytes(24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    // Two equal draws of 24 bytes have a chance of 1 in 2^192, so equality would mean a broken
    // source.
    EXPECT_NE(*a, *b);
    // Asking for zero bytes is a success with an empty string, not an error.
    EXPECT_EQ(random_bytes(0).value(), "");
}

}  // namespace
}  // namespace tarveno

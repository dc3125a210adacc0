// The encrypted backup file: round trip, its exact layout, and every way a
// file or a passphrase can be wrong.
#include <gtest/gtest.h>

#include "server/local/backup_file.hpp"

namespace tarveno {
namespace {

std::string sample_plain() {
    std::string s = "SQLite format 3";
    s.push_back('\0');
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
    EXPECT_EQ(a->size(), plain.size() + 64);
    EXPECT_TRUE(a->starts_with("TRVNBK01"));
    EXPECT_NE(a->substr(8, 16), b->substr(8, 16));   // salt
    EXPECT_NE(a->substr(24, 24), b->substr(24, 24));  // nonce
    EXPECT_NE(a->substr(48), b->substr(48));
    EXPECT_EQ(decrypt_backup(*a, "le chat dort").value(), plain);
    EXPECT_EQ(decrypt_backup(*b, "le chat dort").value(), plain);

    auto empty = encrypt_backup("", "x");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 64u);
    EXPECT_EQ(decrypt_backup(*empty, "x").value(), "");

    EXPECT_EQ(encrypt_backup(plain, " \t ").error(), "phrase de passe vide");
}

TEST(BackupFile, AlteredOrTruncatedFilesAndWrongPassphrases) {
    const std::string plain = sample_plain();
    const std::string good = encrypt_backup(plain, "phrase").value();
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
        if (c.value) h = phrase_header(*c.value);
        auto r = read_passphrase_header(h);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.passphrase, c.passphrase);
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

TEST(BackupFile, RandomBytes) {
    auto a = random_bytes(24);
    auto b = random_bytes(24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(random_bytes(0).value(), "");
}

}  // namespace
}  // namespace tarveno

/*
 * Checks how a stored key answers a repeated request: the lookup is made by commerce, scope and
 * key, and the request text kept with the row decides between a replay and a refusal. Each test
 * writes rows through the recording function or plain SQL, then reads them back through one helper
 * on the fixture's connection. A first request must be checked before it is recorded, since
 * recording alone does not report a conflict.
 */
#include <gtest/gtest.h>

#include "tests/core/commerce_fixture.hpp"
#include "core/commerce/idempotency.hpp"

namespace tarveno {
namespace {

class Idempotency : public testing::CommerceTest {
  protected:
    using Check = Result<std::optional<std::string>>;
    // There are three outcomes: an error when the key is refused or unreadable, an empty optional
    // when the request is new, and the stored id when it is a repeat. Dereferencing the result
    // with * therefore assumes there was no error.
    Check check(std::string_view key, std::string_view hash, std::string_view scope = "transfer",
                const std::string& commerce = "COM-a") {
        return check_idempotency_key(conn(), commerce, scope, key, hash);
    }
};

TEST_F(Idempotency, RepeatsAndReuse) {
    EXPECT_EQ(*check("k1", "ACC-1|ACC-2|1500|Loyer"), std::nullopt);
    ASSERT_TRUE(record_idempotency_key(conn(), "COM-a", "transfer", "k1", "TRF-1", "ACC-1|ACC-2|1500|Loyer"));
    // The repeat gets the first answer.
    EXPECT_EQ(*check("k1", "ACC-1|ACC-2|1500|Loyer"), "TRF-1");
    // Another request under the same key is refused.
    auto reused = check("k1", "ACC-1|ACC-2|12.5|Loyer");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().kind, ErrorKind::Validation);
    EXPECT_EQ(reused.error().text, "Clé d'idempotence déjà utilisée pour une autre opération.");
    // Other scopes and commerces are independent.
    EXPECT_EQ(*check("k1", "autre", "treasury_movement"), std::nullopt);
    EXPECT_EQ(*check("k1", "autre", "transfer", "COM-b"), std::nullopt);
    // Recording again keeps the first row.
    ASSERT_TRUE(record_idempotency_key(conn(), "COM-a", "transfer", "k1", "TRF-2", "autre"));
    EXPECT_EQ(*check("k1", "ACC-1|ACC-2|1500|Loyer"), "TRF-1");
}

TEST_F(Idempotency, BlankKeysAreNoKeys) {
    // The no-break space counts as a blank too, so blankness is wider than ASCII spaces and tabs.
    for (const char* key : {"", "   ", "\t\u00a0"}) {
        ASSERT_TRUE(record_idempotency_key(conn(), "COM-a", "transfer", key, "TRF-1", "h"));
        EXPECT_EQ(*check(key, "autre"), std::nullopt);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 0);
    // A key with blanks around it is kept as it was sent.
    ASSERT_TRUE(record_idempotency_key(conn(), "COM-a", "transfer", " k ", "TRF-1", "h"));
    EXPECT_EQ(*check(" k ", "h"), "TRF-1");
    EXPECT_EQ(*check("k", "autre"), std::nullopt);
    EXPECT_EQ(idempotency_key_or_null(std::nullopt), std::nullopt);
    EXPECT_EQ(idempotency_key_or_null(" \t"), std::nullopt);
    EXPECT_EQ(idempotency_key_or_null(" k "), " k ");
}

TEST_F(Idempotency, NullColumnsReadAsEmptyTexts) {
    // The insert leaves the result and the hash NULL. Read as an empty text, the hash differs from
    // "h" and the key is refused, while an empty hash matches and gives back the empty result.
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO idempotency_keys (commerce_id, scope, key) VALUES ('COM-a', 'expense', 'k')"));
    EXPECT_FALSE(check("k", "h", "expense"));
    EXPECT_EQ(*check("k", "", "expense"), "");
}

TEST_F(Idempotency, AFailedLookupFailsTheRequest) {
    // With the table renamed, both the lookup and the insert fail in SQLite.
    ASSERT_TRUE(conn().exec("ALTER TABLE idempotency_keys RENAME TO idempotency_gone"));
    auto r = check("k1", "h");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_FALSE(record_idempotency_key(conn(), "COM-a", "transfer", "k1", "TRF-1", "h"));
    // Without a key nothing is read, so nothing can fail.
    EXPECT_TRUE(check("", "h"));
}

}  // namespace
}  // namespace tarveno

/*
 * Tests the settings functions against a real database: writes go through set_setting and are read
 * back with plain SQL, while the readers and lists work on rows inserted directly, so they can
 * meet values and keys that set_setting would refuse. The commerce fixture supplies the database,
 * the permission double and the trigger that makes a change record fail. SetUp makes one commerce
 * whose owner holds the permission to change settings, and the tests work on that commerce.
 */
#include <gtest/gtest.h>

#include "tests/core/commerce_fixture.hpp"
#include "core/commerce/settings.hpp"

namespace tarveno {
namespace {

class Settings : public testing::CommerceTest {
  protected:
    void SetUp() override {
        // The base set-up installs the permission double that later reads granted_, so a test that
        // skipped it would run against the default hooks.
        CommerceTest::SetUp();
        owner_ = make_commerce();
        // The double looks at the membership id and ignores the role, so even an owner needs this
        // entry. The id is generated by make_commerce, hence the order.
        granted_[owner_.membership_id] = {"modifier_parametres"};
    }
    // A missing row and a failed query both come back as nullopt, so a check for absence relies on
    // the query itself being valid.
    std::optional<std::string> stored(const std::string& key) {
        auto v = db::query_text(conn(), "SELECT value FROM settings WHERE key=?1 AND commerce_id=?2", key,
                                owner_.commerce_id);
        return v ? *v : std::nullopt;
    }
    MemberContext owner_;
};

TEST_F(Settings, WritesAndReplacesFreeKeys) {
    ASSERT_TRUE(set_setting(conn(), owner_, {"a_b", "1"}));
    ASSERT_TRUE(set_setting(conn(), owner_, {"", "vide"}));
    ASSERT_TRUE(set_setting(conn(), owner_, {"a_b", " 2 "}));
    // The value keeps its outer spaces; trimming is left to readers such as get_setting_i64.
    EXPECT_EQ(stored("a_b"), " 2 ");
    EXPECT_EQ(stored(""), "vide");
    // The second write of a_b replaces its first, which had not left.
    EXPECT_EQ(captures_of("setting"), 2);
}

TEST_F(Settings, Refusals) {
    // The new membership id has no entry in granted_, which is what makes the permission check
    // refuse.
    auto clerk = add_member(owner_, "Vendeur");
    auto r = set_setting(conn(), clerk, {"x", "1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Permission);
    EXPECT_EQ(r.error().text, "Permission « modifier_parametres » refusée pour le rôle « Vendeur »");

    // The owner holds the permission, so this refusal comes from the key and not from the caller.
    r = set_setting(conn(), owner_, {"_cloud_state", "connected"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().text, "Clé de paramètre réservée (interne).");
    EXPECT_EQ(stored("_cloud_state"), std::nullopt);

    fail_captures_of("setting");
    r = set_setting(conn(), owner_, {"x", "1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(stored("x"), std::nullopt);  // the row goes with its change record
    // Without this the trigger would still be in place for the last refusal, which must come from
    // the deleted commerce alone.
    stop_failing();

    ASSERT_TRUE(db::execute(conn(), "UPDATE commerces SET deleted=1 WHERE id=?1", owner_.commerce_id));
    r = set_setting(conn(), owner_, {"x", "1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(r.error().text, "Commerce supprimé.");
}

TEST_F(Settings, VisibleListHidesInternalKeysInByteOrder) {
    auto empty = list_visible_settings(conn(), owner_.commerce_id);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    for (const char* sql : {"INSERT INTO settings (key, commerce_id, value) VALUES ('a', ?1, 'x')",
                            "INSERT INTO settings (key, commerce_id, value) VALUES ('B', ?1, NULL)",
                            "INSERT INTO settings (key, commerce_id, value) VALUES ('_cloud_email', ?1, 'e')",
                            "INSERT INTO settings (key, commerce_id, value) VALUES ('', ?1, 'v')"}) {
        ASSERT_TRUE(db::execute(conn(), sql, owner_.commerce_id));
    }
    // The full list keeps the internal key, so four rows here against three in the visible list.
    auto all = list_settings(conn(), owner_.commerce_id);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);
    auto visible = list_visible_settings(conn(), owner_.commerce_id);
    ASSERT_TRUE(visible);
    std::vector<std::pair<std::string, std::string>> got(visible->begin(), visible->end());
    // Byte order puts the empty key first, then "B" (0x42), then "a" (0x61). The NULL value of B
    // is read as an empty text.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"", "v"}, {"B", ""}, {"a", "x"}}));
}

TEST_F(Settings, IntegerReaderNeverFails) {
    struct Case {
        std::optional<std::string> value;  // none: no row
        int64_t expected;
    };
    // 99 is the default passed to the reader, so it marks a text that was not accepted. Outer
    // white space is dropped, Unicode spaces included, and one sign is allowed.
    // 9223372036854775807 is still read, while one more overflows and gives 99.
    const Case cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"-3", -3},
        {"-", 99},
        {"", 99},
        {"1e3", 99},
        {"4.5", 99},
        {"9223372036854775808", 99},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"+-1", 99},
        {"\u00a012\u2003", 12},
        {std::nullopt, 99},
    };
    for (const auto& c : cases) {
        // The cases share the key n, so the former row must go first; the case without a value
        // then runs on an empty table.
        ASSERT_TRUE(db::execute(conn(), "DELETE FROM settings"));
        if (c.value) {
            ASSERT_TRUE(db::execute(conn(),
                                    "INSERT INTO settings (key, commerce_id, value) VALUES ('n', ?1, ?2)",
                                    owner_.commerce_id, *c.value));
        }
        EXPECT_EQ(get_setting_i64(conn(), owner_.commerce_id, "n", 99), c.expected)
            << c.value.value_or("<none>");
    }
    // The last case left the table empty, so the NULL row stands alone. The default changes to 5
    // to show that it is the argument that comes back.
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO settings (key, commerce_id, value) VALUES ('n', ?1, NULL)",
                            owner_.commerce_id));
    EXPECT_EQ(get_setting_i64(conn(), owner_.commerce_id, "n", 5), 5);
}

TEST_F(Settings, FlagReaderNeverFails) {
    struct Case {
        const char* value;
        bool def;
        bool expected;
    };
    // Where a text is recognised, the default is the opposite of the expected result; elsewhere
    // both are equal. "TRUE" and " 1" give the default, so the reader neither ignores case nor
    // trims, unlike the integer reader.
    const Case cases[] = {
        {"true", false, true},  {"1", false, true},  {"0", true, false},   {"false", true, false},
        {"TRUE", false, false}, {"yes", true, true}, {" 1", false, false}, {"", true, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db::execute(conn(), "DELETE FROM settings"));
        ASSERT_TRUE(db::execute(conn(), "INSERT INTO settings (key, commerce_id, value) VALUES ('f', ?1, ?2)",
                                owner_.commerce_id, c.value));
        EXPECT_EQ(get_setting_bool(conn(), owner_.commerce_id, "f", c.def), c.expected) << c.value;
    }
}

TEST_F(Settings, ReadersGiveTheDatabaseErrorWhenTheTableIsUnreadable) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO settings (key, commerce_id, value) VALUES ('n', ?1, '5')",
                            owner_.commerce_id));
    // With the table renamed, a query on settings fails in SQL. That must surface as an error and
    // not as the default, which is kept for missing or unreadable values.
    ASSERT_TRUE(conn().exec("ALTER TABLE settings RENAME TO settings_gone"));
    auto number = get_setting_i64(conn(), owner_.commerce_id, "n", 8);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().kind, ErrorKind::Database);
    auto flag = get_setting_bool(conn(), owner_.commerce_id, "n", true);
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().kind, ErrorKind::Database);
    EXPECT_FALSE(list_settings(conn(), owner_.commerce_id));
}

}  // namespace
}  // namespace tarveno

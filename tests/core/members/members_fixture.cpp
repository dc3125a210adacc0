/*
 * Fills the database with two commerces and a small staff, and offers short SQL helpers to the
 * members tests. Ids are built from fixed keys, so tests can name rows such as MBR-V directly in
 * their SQL. The contexts kept by SetUp serve as callers of the functions under test.
 */
#include "tests/core/members/members_fixture.hpp"

#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

void MembersTest::SetUp() {
    add_commerce(conn(), "C1", "Boutique Awa");
    add_commerce(conn(), "C2", "Boutique Zoé");
    owner = add("O", "Propriétaire", "Actif", "awa@example.com");
    admin = add("A", "Administrateur", "Actif", "binta@example.com");
    seller = add("V", "Vendeur", "Actif", "victor@example.com");
    other_owner = add("Z", "Propriétaire", "Actif", "zoe@example.com", "C2");
}

// Writes no row. The braces follow the field order, account before membership, which is the
// reverse of the parameters.
MemberContext MembersTest::member(const std::string& membership_id, const std::string& account_id,
                                  const std::string& role, const std::string& commerce_id) {
    return MemberContext{account_id, membership_id, commerce_id, role, account_id, "Boutique"};
}

// Key "O" gives USR-O, MBR-O and the stored name "Nom O", while the context carries "USR-O" as its
// account name.
MemberContext MembersTest::add(const std::string& key, const std::string& role, const std::string& mstatus,
                               const std::optional<std::string>& email, const std::string& commerce_id) {
    add_account(conn(), "USR-" + key, "Nom " + key, std::nullopt, std::nullopt, std::nullopt, email);
    add_membership(conn(), "MBR-" + key, "USR-" + key, commerce_id, role, mstatus);
    return member("MBR-" + key, "USR-" + key, role, commerce_id);
}

int64_t MembersTest::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    EXPECT_TRUE(r) << sql;
    return r && *r ? **r : -1;
}

std::string MembersTest::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    EXPECT_TRUE(r) << sql;
    return r && *r ? **r : std::string("<none>");
}

void MembersTest::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    // A failure leaves exec but not its caller, so the test goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error().text;
}

void MembersTest::fail_captures() {
    // No condition on the entity type: a record of whatever kind is refused.
    exec(
        "CREATE TEMP TRIGGER fail_capture BEFORE INSERT ON sync_operations "
        "BEGIN SELECT RAISE(ABORT, 'capture refusée'); END;");
}

void MembersTest::allow_captures() {
    exec("DROP TRIGGER IF EXISTS temp.fail_capture;");
}

}  // namespace tarveno::testing

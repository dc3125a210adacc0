/*
 * Prepares the database and the authentication hooks for tests that act on a commerce, and gives
 * them ways to break a write on purpose. SetUp replaces two global hooks with doubles and TearDown
 * puts the defaults back; the permission double consults granted_, which a test fills after it has
 * made its members. The failure helpers create temporary triggers and note their names in
 * triggers_, from which stop_failing drops them.
 */
#include "tests/core/commerce_fixture.hpp"

#include "core/base/ids.hpp"

namespace tarveno::testing {

// The row with id 1 must already exist: an UPDATE that matches nothing is no SQL error and would
// not throw.
void use_fixed_device_id(db::Connection& conn) {
    auto r = conn.exec("UPDATE sync_state SET device_id = '00000000000000000000000000000000' WHERE id = 1");
    if (!r) throw std::runtime_error("sync_state: " + r.error().text);
}

void CommerceTest::SetUp() {
    use_fixed_device_id(conn());
    auto& a = auth_hooks();
    // The hook outlives this call and captures the fixture, so TearDown must replace it before the
    // fixture is destroyed.
    a.require_permission = [this](db::Connection&, const std::string& membership_id, const std::string& role,
                                  PermissionKey key) -> Status {
        const std::string permission(permission_key_text(key));
        // A membership without an entry has no permission at all. The role serves only for the
        // refusal text.
        auto it = granted_.find(membership_id);
        if (it != granted_.end() && it->second.count(permission)) return {};
        return fail(
            CoreError::permission("Permission « " + permission + " » refusée pour le rôle « " + role + " »"));
    };
    // The secret stays readable after the prefix: "abc" becomes "$test$abc".
    a.hash_secret = [](std::string_view secret) -> Result<std::string> {
        return "$test$" + std::string(secret);
    };
}

// A derived fixture that overrides this must call it, or the next test would inherit a hook with a
// dangling pointer.
void CommerceTest::TearDown() {
    auth_hooks() = default_auth_hooks();
}

void CommerceTest::fail_captures_of(const std::string& entity_type) {
    // Both failure helpers number their triggers by the size of the shared list, so names stay
    // distinct. The entity type is pasted into the SQL and must not contain a quote.
    const std::string name = "fail_capture_" + std::to_string(triggers_.size());
    auto r = conn().exec("CREATE TEMP TRIGGER " + name +
                         " BEFORE INSERT ON sync_operations WHEN NEW.entity_type = '" + entity_type +
                         "' BEGIN SELECT RAISE(ABORT, 'capture " + entity_type + " en échec'); END");
    ASSERT_TRUE(r) << r.error().text;
    // ASSERT_TRUE leaves the function on failure, so a name is noted only if its trigger exists.
    triggers_.push_back(name);
}

void CommerceTest::fail_alert_rule_seeding() {
    const std::string name = "fail_seeding_" + std::to_string(triggers_.size());
    // The condition on the key lets other settings rows through.
    auto r = conn().exec("CREATE TEMP TRIGGER " + name +
                         " BEFORE INSERT ON settings WHEN NEW.key = '_alert_rules_seeded' "
                         "BEGIN SELECT RAISE(ABORT, 'amorçage en échec'); END");
    ASSERT_TRUE(r) << r.error().text;
    triggers_.push_back(name);
}

void CommerceTest::stop_failing() {
    for (const auto& name : triggers_) {
        auto r = conn().exec("DROP TRIGGER temp." + name);
        EXPECT_TRUE(r) << r.error().text;
    }
    // Emptying the list restarts the numbering at 0, which is free again once the triggers are
    // dropped.
    triggers_.clear();
}

std::vector<std::string> CommerceTest::captured_types() {
    std::vector<std::string> types;
    db::Stmt st = conn().prepare("SELECT entity_type FROM sync_operations ORDER BY rowid");
    while (true) {
        auto row = st.step();
        EXPECT_TRUE(row) << (row ? "" : row.error().text);
        // An error ends the loop just as the last row does; the expectation above tells the two
        // apart.
        if (!row || !*row) break;
        types.push_back(st.text(0));
    }
    return types;
}

int64_t CommerceTest::captures_of(const std::string& entity_type) {
    auto v = db::query_i64(conn(), "SELECT COUNT(*) FROM sync_operations WHERE entity_type=?1", entity_type);
    EXPECT_TRUE(v) << (v ? "" : v.error().text);
    // COUNT(*) gives 0 when nothing matches, so -1 can only mean a failed query.
    return v && *v ? **v : -1;
}

MemberContext CommerceTest::make_commerce(const std::string& name, const std::string& currency,
                                          const std::string& role) {
    MemberContext c;
    c.commerce_id = new_prefixed_id("COM-");
    c.account_id = new_prefixed_id("USR-");
    c.membership_id = new_prefixed_id("MBR-");
    c.role = role;
    c.account_name = "Awa Diallo";
    auto r = db::execute(
        conn(), "INSERT INTO commerces (id, name, currency, join_code) VALUES (?1, ?2, ?3, 'ABCD-EFGH')",
        c.commerce_id, name, currency);
    EXPECT_TRUE(r) << r.error().text;
    r = db::execute(conn(), "INSERT INTO accounts (id, name) VALUES (?1, ?2)", c.account_id, c.account_name);
    EXPECT_TRUE(r) << r.error().text;
    // The membership comes last because it refers to both rows above.
    r = db::execute(conn(),
                    "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES (?1, ?2, ?3, ?4)",
                    c.membership_id, c.account_id, c.commerce_id, role);
    EXPECT_TRUE(r) << r.error().text;
    return c;
}

MemberContext CommerceTest::add_member(const MemberContext& owner, const std::string& role) {
    // The copy keeps the commerce of the owner; the identity and role are then replaced. The new
    // member gets no entry in granted_.
    MemberContext c = owner;
    c.account_id = new_prefixed_id("USR-");
    c.membership_id = new_prefixed_id("MBR-");
    c.role = role;
    c.account_name = "Moussa Camara";
    EXPECT_TRUE(
        db::execute(conn(), "INSERT INTO accounts (id, name) VALUES (?1, ?2)", c.account_id, c.account_name));
    EXPECT_TRUE(db::execute(
        conn(), "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES (?1, ?2, ?3, ?4)",
        c.membership_id, c.account_id, c.commerce_id, role));
    return c;
}

int64_t CommerceTest::count(const std::string& sql) {
    auto v = db::query_i64(conn(), sql);
    EXPECT_TRUE(v) << (v ? "" : v.error().text);
    return v && *v ? **v : -1;
}

}  // namespace tarveno::testing

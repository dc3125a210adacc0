#include "tests/core/commerce_fixture.hpp"

#include "core/base/ids.hpp"

namespace tarveno::testing {

void use_fixed_device_id(db::Connection& conn) {
    auto r = conn.exec("UPDATE sync_state SET device_id = '00000000000000000000000000000000' WHERE id = 1");
    if (!r) throw std::runtime_error("sync_state: " + r.error().text);
}

void CommerceTest::SetUp() {
    use_fixed_device_id(conn());
    auto& a = auth_hooks();
    a.require_permission = [this](db::Connection&, const std::string& membership_id, const std::string& role,
                                  PermissionKey key) -> Status {
        const std::string permission(permission_key_text(key));
        auto it = granted_.find(membership_id);
        if (it != granted_.end() && it->second.count(permission)) return {};
        return fail(
            CoreError::permission("Permission « " + permission + " » refusée pour le rôle « " + role + " »"));
    };
    a.hash_secret = [](std::string_view secret) -> Result<std::string> {
        return "$test$" + std::string(secret);
    };
    auto& c = capture_hooks();
    auto outcome = [this](const std::string& name) -> Status {
        calls_.push_back(name);
        if (failing_.count(name)) return fail(CoreError::database(1, "capture " + name + " en échec"));
        return {};
    };
    c.capture_commerce = [outcome](db::Connection& conn, const std::string& id, const std::string& at) {
        // Like the real capture, it stamps updated_at before appending.
        auto r = outcome("commerce");
        if (!r) return r;
        return db::execute(conn, "UPDATE commerces SET updated_at=?2 WHERE id=?1", id, at);
    };
    c.capture_account = [outcome](db::Connection&, const std::string&, const std::string&,
                                  const std::string&) { return outcome("account"); };
    c.capture_membership = [outcome](db::Connection&, const std::string&, const std::string&,
                                     const std::string&) { return outcome("membership"); };
    c.capture_setting = [outcome](db::Connection&, const std::string&, const std::string&,
                                  const std::string&) { return outcome("setting"); };
    c.capture_audit_entry = [outcome](db::Connection&, const std::string&, const std::string&,
                                      const std::string&) { return outcome("audit"); };
    c.seed_default_alert_rules = [outcome](db::Connection& conn, const std::string& id) -> Status {
        // Writes something before failing, to show that its failure undoes
        // only its own writes.
        auto w = db::execute(
            conn, "INSERT INTO settings (key, commerce_id, value) VALUES ('_alert_rules_seeded', ?1, 'true')",
            id);
        if (!w) return w;
        return outcome("seed");
    };
}

void CommerceTest::TearDown() {
    auth_hooks() = default_auth_hooks();
    capture_hooks() = default_capture_hooks();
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
    r = db::execute(conn(),
                    "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES (?1, ?2, ?3, ?4)",
                    c.membership_id, c.account_id, c.commerce_id, role);
    EXPECT_TRUE(r) << r.error().text;
    return c;
}

MemberContext CommerceTest::add_member(const MemberContext& owner, const std::string& role) {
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

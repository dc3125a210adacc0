#include "commerce_fixture.hpp"

#include "uuid_ids.hpp"

namespace tarveno::testing {

void ensure_commerce_test_tables(db::Connection& conn) {
    static constexpr std::string_view kSql = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY, phone TEXT UNIQUE, email TEXT, name TEXT NOT NULL, password_hash TEXT, pin_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    photo_path TEXT, pin_provisoire INTEGER NOT NULL DEFAULT 0, pin_scope_commerce TEXT);
CREATE TABLE IF NOT EXISTS commerces (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, short_name TEXT, type TEXT, city TEXT,
    currency TEXT NOT NULL DEFAULT 'GNF', color TEXT NOT NULL DEFAULT '#d2592f', initials TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), phone TEXT, email TEXT, photo_path TEXT, join_code TEXT,
    deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT, country_code TEXT NOT NULL DEFAULT 'GN');
CREATE TABLE IF NOT EXISTS memberships (
    id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE, role TEXT NOT NULL,
    mstatus TEXT NOT NULL DEFAULT 'Actif', invited_by TEXT REFERENCES accounts(id), joined_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT, web_access INTEGER NOT NULL DEFAULT 0,
    UNIQUE(account_id, commerce_id));
CREATE TABLE IF NOT EXISTS settings (
    key TEXT NOT NULL, commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE, value TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (key, commerce_id));
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE, account_id TEXT,
    account_name TEXT NOT NULL, action TEXT NOT NULL, detail TEXT NOT NULL, entity_ref TEXT,
    amount REAL CHECK (amount IS NULL OR amount = ROUND(amount, 3)),
    created_at TEXT NOT NULL DEFAULT (datetime('now')), pushed_by TEXT);
CREATE TABLE IF NOT EXISTS idempotency_keys (
    commerce_id TEXT NOT NULL, scope TEXT NOT NULL, key TEXT NOT NULL, ref_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), request_hash TEXT, PRIMARY KEY (commerce_id, scope, key));
CREATE TABLE IF NOT EXISTS sync_state (id INTEGER PRIMARY KEY CHECK (id = 1), device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sales (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL, seller_id TEXT NOT NULL REFERENCES accounts(id));
CREATE TABLE IF NOT EXISTS quotes (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL, seller_id TEXT NOT NULL REFERENCES accounts(id));
CREATE TABLE IF NOT EXISTS cash_sessions (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL, seller_id TEXT NOT NULL REFERENCES accounts(id));
CREATE TABLE IF NOT EXISTS expenses (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT, label TEXT NOT NULL, expense_date TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS purchases (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS customer_credits (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS supplier_debts (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS treasury_accounts (id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE, title TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS treasury_movements (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS customer_advances (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS products (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    code TEXT NOT NULL, name TEXT NOT NULL, price REAL, cost REAL);
CREATE TABLE IF NOT EXISTS product_units (id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE, name TEXT NOT NULL, price REAL);
CREATE TABLE IF NOT EXISTS product_variants (id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE, value TEXT NOT NULL, price REAL);
CREATE TABLE IF NOT EXISTS clients (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL REFERENCES commerces(id),
    name TEXT NOT NULL, credit_limit REAL);
INSERT OR IGNORE INTO sync_state (id, device_id) VALUES (1, '00000000000000000000000000000000');
UPDATE sync_state SET device_id = '00000000000000000000000000000000' WHERE id = 1;
)SQL";
    auto r = conn.exec(kSql);
    if (!r) throw std::runtime_error("test tables: " + r.error().text);
}

void CommerceTest::SetUp() {
    ensure_commerce_test_tables(conn());
    auto& a = auth_hooks();
    a.require_permission = [this](db::Connection&, const std::string& membership_id, const std::string& role,
                                  std::string_view permission) -> Status {
        auto it = granted_.find(membership_id);
        if (it != granted_.end() && it->second.count(std::string(permission))) return {};
        return fail(CoreError::permission("Permission « " + std::string(permission) +
                                          " » refusée pour le rôle « " + role + " »"));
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

MemberCaller CommerceTest::make_commerce(const std::string& name, const std::string& currency,
                                         const std::string& role) {
    MemberCaller c;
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

MemberCaller CommerceTest::add_member(const MemberCaller& owner, const std::string& role) {
    MemberCaller c = owner;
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

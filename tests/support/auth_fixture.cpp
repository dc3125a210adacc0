#include "auth_fixture.hpp"

#include <stdexcept>

#include "auth.hpp"

namespace tarveno::testing {

namespace {
void check(const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text);
}
}  // namespace

void ensure_identity_tables(db::Connection& conn) {
    check(conn.exec(R"SQL(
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
CREATE TABLE IF NOT EXISTS membership_permissions (
  id TEXT PRIMARY KEY, membership_id TEXT NOT NULL REFERENCES memberships(id) ON DELETE CASCADE,
  permission TEXT NOT NULL, granted INTEGER NOT NULL CHECK (granted IN (0, 1)),
  set_by TEXT REFERENCES accounts(id), set_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(membership_id, permission));
CREATE TABLE IF NOT EXISTS settings (
  key TEXT NOT NULL, commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE, value TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (key, commerce_id));
CREATE TABLE IF NOT EXISTS device_presence (
  commerce_id TEXT NOT NULL, client_key TEXT NOT NULL, account_id TEXT, account_name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'web', device_label TEXT, opened_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_seen_at TEXT NOT NULL DEFAULT (datetime('now')), revoked_at TEXT, PRIMARY KEY (commerce_id, client_key));
CREATE TABLE IF NOT EXISTS server_secrets (
  nom TEXT PRIMARY KEY, valeur TEXT NOT NULL, cree_le TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS login_locks (
  cle TEXT PRIMARY KEY, strikes INTEGER NOT NULL DEFAULT 0, locked_until TEXT, maj TEXT NOT NULL);
)SQL"),
          "identity tables");
}

void add_commerce(db::Connection& conn, const std::string& id, const std::string& name,
                  const std::string& created_at) {
    check(db::execute(conn, "INSERT INTO commerces (id, name, created_at) VALUES (?1, ?2, ?3)", id, name,
                      created_at),
          "commerce");
}

void add_account(db::Connection& conn, const std::string& id, const std::string& name,
                 const std::optional<std::string>& pin, const std::optional<std::string>& password,
                 const std::optional<std::string>& phone, const std::optional<std::string>& email) {
    std::optional<std::string> pin_hash, password_hash;
    if (pin) pin_hash = hash_secret(*pin).value();
    if (password) password_hash = hash_secret(*password).value();
    check(db::execute(conn,
                      "INSERT INTO accounts (id, name, pin_hash, password_hash, phone, email) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      id, name, pin_hash, password_hash, phone, email),
          "account");
}

void add_membership(db::Connection& conn, const std::string& id, const std::string& account_id,
                    const std::string& commerce_id, const std::string& role, const std::string& mstatus,
                    const std::string& created_at) {
    check(db::execute(conn,
                      "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      id, account_id, commerce_id, role, mstatus, created_at),
          "membership");
}

void set_override(db::Connection& conn, const std::string& membership_id, const std::string& permission,
                  bool granted) {
    check(db::execute(conn,
                      "INSERT INTO membership_permissions (id, membership_id, permission, granted) "
                      "VALUES (?1 || ':' || ?2, ?1, ?2, ?3) "
                      "ON CONFLICT(membership_id, permission) DO UPDATE SET granted = excluded.granted",
                      membership_id, permission, granted),
          "override");
}

}  // namespace tarveno::testing

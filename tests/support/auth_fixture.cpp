#include "tests/support/auth_fixture.hpp"

#include <stdexcept>

#include "core/auth/credentials.hpp"

namespace tarveno::testing {

namespace {
void check(const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text);
}
}  // namespace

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

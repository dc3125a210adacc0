/*
 * Writes accounts, commerces, memberships and permission overrides straight into the database, so
 * that a test starts from a state it chose. The inserts share one checker that turns a failed
 * status into an exception, so a refused row stops the test where it happened. PINs and passwords
 * go through the cheap hash before they reach the accounts table.
 */
#include "tests/support/auth_fixture.hpp"

#include <argon2.h>

#include <stdexcept>

#include "core/auth/credentials.hpp"

namespace tarveno::testing {

namespace {
// The label leads the message, so a failed insert reads as "commerce: " or "account: " followed by
// the text of the database error.
void check(const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text);
}
}  // namespace

std::string cheap_hash(const std::string& secret) {
    PhcHash phc;
    phc.memory_kib = 8;
    phc.passes = 1;
    // The salt is fixed, so one secret gives the same raw hash on every call.
    phc.salt = "tarveno-fixture-salt";
    // The Argon2 call writes into this string and takes its size as the output length, so it must
    // have its full size beforehand.
    phc.hash.assign(kArgon2OutputLen, '\0');
    int rc = argon2id_hash_raw(phc.passes, phc.memory_kib, phc.lanes, secret.data(), secret.size(),
                               phc.salt.data(), phc.salt.size(), phc.hash.data(), phc.hash.size());
    if (rc != ARGON2_OK) throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));
    return build_phc(phc);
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
    // A secret that is not given leaves its optional empty, while an empty string counts as given
    // and is hashed.
    std::optional<std::string> pin_hash, password_hash;
    if (pin) pin_hash = cheap_hash(*pin);
    if (password) password_hash = cheap_hash(*password);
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
    // The row id is built from the pair: membership "m1" and permission "sales" give "m1:sales".
    // The conflict clause relies on a unique constraint over the pair; a second call for it
    // changes the granted flag alone.
    check(db::execute(conn,
                      "INSERT INTO membership_permissions (id, membership_id, permission, granted) "
                      "VALUES (?1 || ':' || ?2, ?1, ?2, ?3) "
                      "ON CONFLICT(membership_id, permission) DO UPDATE SET granted = excluded.granted",
                      membership_id, permission, granted),
          "override");
}

}  // namespace tarveno::testing

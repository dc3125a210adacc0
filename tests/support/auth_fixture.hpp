// tests/support/auth_fixture.hpp
// Small fixtures for the authentication tests: commerces, accounts and
// memberships written directly with SQL.
#pragma once

#include <optional>
#include <string>

#include "core/base/db.hpp"

namespace tarveno::testing {

void add_commerce(db::Connection& conn, const std::string& id, const std::string& name,
                  const std::string& created_at = "2026-01-01T00:00:00+00:00");
// A PHC string of Argon2id with the smallest costs (8 KiB, one pass): the
// sign-in verifies any parameters, and fixtures need not pay the real cost.
std::string cheap_hash(const std::string& secret);
// An account; the PIN and password are hashed (cheaply) when given.
void add_account(db::Connection& conn, const std::string& id, const std::string& name,
                 const std::optional<std::string>& pin,
                 const std::optional<std::string>& password = std::nullopt,
                 const std::optional<std::string>& phone = std::nullopt,
                 const std::optional<std::string>& email = std::nullopt);
void add_membership(db::Connection& conn, const std::string& id, const std::string& account_id,
                    const std::string& commerce_id, const std::string& role,
                    const std::string& mstatus = "Actif",
                    const std::string& created_at = "2026-01-01T00:00:00+00:00");
void set_override(db::Connection& conn, const std::string& membership_id, const std::string& permission,
                  bool granted);

}  // namespace tarveno::testing

// tests/core/members/members_fixture.hpp
// Fixture of the members tests: a migrated database with two commerces, their
// staff written directly in SQL (no PIN, so no Argon2 in the set-up), and
// helpers to count rows and make a capture fail.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

class MembersTest : public ::testing::Test {
  protected:
    void SetUp() override;

    db::Connection& conn() { return db_.conn(); }
    // A member of C1 (or another commerce) with an account of the same name.
    MemberContext member(const std::string& membership_id, const std::string& account_id,
                         const std::string& role, const std::string& commerce_id = "C1");
    // Adds an account and its membership, then gives its context.
    MemberContext add(const std::string& key, const std::string& role, const std::string& mstatus = "Actif",
                      const std::optional<std::string>& email = std::nullopt,
                      const std::string& commerce_id = "C1");

    int64_t count(const std::string& sql);
    std::string text(const std::string& sql);
    void exec(const std::string& sql);
    // Every change record that follows fails its statement, until allow_captures.
    void fail_captures();
    void allow_captures();

    TestDb db_;
    MemberContext owner, admin, seller, other_owner;
};

}  // namespace tarveno::testing

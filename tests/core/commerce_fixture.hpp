// tests/core/commerce_fixture.hpp
// Shared fixture of the commerce, settings, audit and reference tests: a
// migrated database, the hook slots set to test doubles (restored
// afterwards), and helpers to make commerces and members.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/auth/hooks.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "core/base/db.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

// Gives the installation the device id of 32 zeros (installation code "5AK").
void use_fixed_device_id(db::Connection& conn);

class CommerceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    db::Connection& conn() { return db_.conn(); }

    // A commerce with its owner, created directly in SQL (no hooks involved).
    MemberContext make_commerce(const std::string& name = "Boutique Test",
                                const std::string& currency = "GNF",
                                const std::string& role = "Propriétaire");
    // Another member of the same commerce.
    MemberContext add_member(const MemberContext& owner, const std::string& role);

    int64_t count(const std::string& sql);

    TestDb db_;
    // Permissions granted per membership id; the test permission check
    // refuses anything not listed, with the real refusal text.
    std::map<std::string, std::set<std::string>> granted_;
    // Names of capture slots that must fail, and the calls that were made.
    std::set<std::string> failing_;
    std::vector<std::string> calls_;
};

}  // namespace tarveno::testing

// tests/core/commerce_fixture.hpp
// Shared fixture of the commerce, settings, audit and reference tests: a
// migrated database with the real change captures, the permission and
// hashing slots set to test doubles (restored afterwards), helpers to make
// commerces and members, and temporary triggers that make a capture fail.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/auth/hooks.hpp"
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

    // From now on, on this test's connection, appending a change record of
    // that entity type fails ("capture <type> en échec"), and so does the
    // write that it records.
    void fail_captures_of(const std::string& entity_type);
    // From now on the seeding of the default alert rules fails once it has
    // inserted the rules (its flag cannot be written).
    void fail_alert_rule_seeding();
    // Drops the triggers of the two functions above.
    void stop_failing();
    // The entity types of the change records written so far, oldest first.
    std::vector<std::string> captured_types();
    // The number of change records of that entity type.
    int64_t captures_of(const std::string& entity_type);

    TestDb db_;
    // Permissions granted per membership id; the test permission check
    // refuses anything not listed, with the real refusal text.
    std::map<std::string, std::set<std::string>> granted_;
    // Names of the temporary triggers in place.
    std::vector<std::string> triggers_;
};

}  // namespace tarveno::testing

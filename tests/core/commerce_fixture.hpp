// Shared fixture of the commerce, settings, audit and reference tests: a
// migrated database with the tables these modules use, the hook slots set to
// test doubles (restored afterwards), and helpers to make commerces.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "auth_hooks.hpp"
#include "capture_hooks.hpp"
#include "db.hpp"
#include "test_db.hpp"

namespace tarveno::testing {

// Creates, when missing, the tables that these tests touch. Tables of the
// identity part carry their full column lists; the document and catalogue
// tables carry the columns the tests write, so the same inserts work on the
// complete schema once the migrations hold it.
void ensure_commerce_test_tables(db::Connection& conn);

class CommerceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    db::Connection& conn() { return db_.conn(); }

    // A commerce with its owner, created directly in SQL (no hooks involved).
    MemberCaller make_commerce(const std::string& name = "Boutique Test", const std::string& currency = "GNF",
                               const std::string& role = "Propriétaire");
    // Another member of the same commerce.
    MemberCaller add_member(const MemberCaller& owner, const std::string& role);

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

// tests/core/catalogue/catalogue_fixture.hpp
// Fixture of the catalogue tests: a migrated database with two commerces,
// members of several roles written directly in SQL, and small helpers to
// write products and read single values.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

class CatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override;
    db::Connection& conn() { return db_.conn(); }

    // A product written with SQL; gives its id.
    std::string add_product(const std::string& id, const std::string& code, double stock = 0,
                            const std::string& commerce = "COM-1", bool active = true, bool tracked = true);
    void add_variant(const std::string& id, const std::string& product_id, const std::string& value,
                     std::optional<double> stock, int sort_order = 0);

    int64_t count(const std::string& sql);
    double number(const std::string& sql);
    std::string text(const std::string& sql);
    void exec(const std::string& sql);

    TestDb db_;
    MemberContext owner;    // Propriétaire of COM-1
    MemberContext keeper;   // Gestionnaire de stock of COM-1
    MemberContext seller;   // Vendeur of COM-1
    MemberContext other;    // Propriétaire of COM-2
};

}  // namespace tarveno::testing

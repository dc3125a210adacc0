// tests/core/cash/cash_fixture.hpp
// Fixture of the cash register and treasury tests: a migrated database with a
// commerce in GNF (no decimals) and one in EUR (two decimals), their members,
// and helpers to add accounts, sessions and sales with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

class CashTest : public ::testing::Test {
  protected:
    CashTest();

    db::Connection& conn() { return db_.conn(); }
    void exec(const std::string& sql);
    int64_t count(const std::string& sql);
    double real(const std::string& sql);
    std::string text(const std::string& sql);

    // A treasury account written directly (no movement, no change record).
    std::string add_account(const MemberContext& who, const std::string& id, double balance,
                            const std::string& title = "Banque", bool active = true);

    // COM-1 in GNF: owner (all rights), cashier (Caissier: opens and closes
    // drawers, no treasury, no reports), a second cashier, a seller (Vendeur:
    // no cash rights).
    MemberContext owner{"ACC-O", "MBR-O", "COM-1", "Propriétaire", "Awa Diallo", "Boutique"};
    MemberContext cashier{"ACC-C", "MBR-C", "COM-1", "Caissier", "Binta Sow", "Boutique"};
    MemberContext cashier2{"ACC-D", "MBR-D", "COM-1", "Caissier", "Demba Ba", "Boutique"};
    MemberContext seller{"ACC-V", "MBR-V", "COM-1", "Vendeur", "Victor", "Boutique"};
    // COM-2 in EUR.
    MemberContext euro{"ACC-E", "MBR-E", "COM-2", "Propriétaire", "Eva", "Épicerie"};

    TestDb db_;
};

}  // namespace tarveno::testing

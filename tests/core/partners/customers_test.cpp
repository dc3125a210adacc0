// Customer operations on the core: the ceiling rule at two decimals and the
// refusals that come before any write.
#include <gtest/gtest.h>

#include <cmath>

#include "core/partners/customers.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

// Runs create_client and update_client as a seller who holds one permission, in a commerce whose
// currency is the euro. The tests look at the returned error and then count rows in clients or
// sync_operations, to show which calls wrote something. The sixth value of ClientFields is the
// credit ceiling in these calls.
class CustomersTest : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        seller = make_commerce("Shop", "EUR", "Vendeur");
        granted_[seller.membership_id] = {"creer_vente"};
    }
    MemberContext seller;
};

TEST_F(CustomersTest, CeilingThresholdIsHalfTheSmallestUnit) {
    auto created = create_client(conn(), seller, ClientFields{"Awa", {}, {}, {}, {}, 10.0, {}});
    ASSERT_TRUE(created) << created.error().text;
    struct Case {
        const char* name;
        double ceiling;
        bool allowed;
    };
    // The cases build on each other. From 10.0, a rise of 0.004 is under the 0.005 threshold and
    // is stored; from 10.004, 10.01 is 0.006 up and is refused, so the last case still starts from
    // 10.004.
    const Case cases[] = {
        {"0.004 up needs nothing more", 10.004, true},
        {"0.006 further needs the reports", 10.01, false},
        {"back down by 0.004", 10.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = update_client(conn(), seller, created->id, ClientFields{"Awa", {}, {}, {}, {}, c.ceiling, {}});
        EXPECT_EQ(r.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(r.error().text, "Permission « voir_rapports » refusée pour le rôle « Vendeur »");
        }
    }
    // One record for the creation and one for each of the two allowed updates; the refused one
    // leaves none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='client'"), 3);
}

TEST_F(CustomersTest, BadInputIsRefusedBeforeAnyWrite) {
    auto blank = create_client(conn(), seller, ClientFields{" \u00a0", {}, {}, {}, {}, {}, {}});
    EXPECT_EQ(blank.error().text, "Le nom du client est requis.");
    // 1e15 is a finite number, so amounts have an upper bound besides the test for NaN and
    // infinity.
    for (double odd : {std::nan(""), HUGE_VAL, 1e15}) {
        auto r = create_client(conn(), seller, ClientFields{"Awa", {}, {}, {}, {}, odd, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Montant invalide.");
    }
    // A ceiling with more than three decimals is kept on the money grid.
    auto fine = create_client(conn(), seller, ClientFields{"Awa", {}, {}, {}, {}, 12.34567, {}});
    ASSERT_TRUE(fine) << fine.error().text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE credit_limit = 12.346"), 1);
    // Only the last creation left a row, so the blank name and the three bad amounts wrote
    // nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);
    auto missing = update_client(conn(), seller, "CL-404", ClientFields{"Awa", {}, {}, {}, {}, {}, {}});
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace tarveno

// The customer advance balance and its rows.
#include <gtest/gtest.h>

#include "core/partners/advances.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

class AdvancesTest : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        shop = make_commerce();
        other = make_commerce("Autre");
        ASSERT_TRUE(db::execute(conn(), "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1', ?1, 'Awa')",
                                shop.commerce_id));
        ASSERT_TRUE(db::execute(conn(), "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-2', ?1, 'Binta')",
                                other.commerce_id));
    }
    MemberContext shop, other;
};

TEST_F(AdvancesTest, BalanceSumsTheCustomerRowsOfTheCommerceOnly) {
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 0.0);
    ASSERT_TRUE(insert_customer_advance(conn(), "ADV-1", shop.commerce_id, "CL-1", 10000, "depot", std::nullopt,
                                        "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(insert_customer_advance(conn(), "ADV-2", shop.commerce_id, "CL-1", -2500.5, "vente",
                                        std::string_view("S-1"), "2026-01-02T00:00:00+00:00"));
    // The same customer id in another commerce counts for that commerce only.
    ASSERT_TRUE(insert_customer_advance(conn(), "ADV-3", other.commerce_id, "CL-1", 700, "depot", std::nullopt,
                                        "2026-01-02T00:00:00+00:00"));
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 7499.5);
    EXPECT_EQ(sum_customer_advances(conn(), other.commerce_id, "CL-1"), 700.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances WHERE ref_id='S-1' AND kind='vente'"), 1);
}

TEST_F(AdvancesTest, SameIdTwiceWritesOneRowAndSucceeds) {
    for (int i = 0; i < 2; ++i) {
        auto r = insert_customer_advance(conn(), "ADV-X", shop.commerce_id, "CL-1", 100 + i, "depot", std::nullopt,
                                         "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(r) << r.error().text;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances WHERE id='ADV-X'"), 1);
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 100.0);
}

TEST_F(AdvancesTest, FailedReadIsTheDatabaseErrorNeverZero) {
    ASSERT_TRUE(insert_customer_advance(conn(), "ADV-1", shop.commerce_id, "CL-1", 50, "depot", std::nullopt,
                                        "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(conn().exec("ALTER TABLE customer_advances RENAME TO customer_advances_gone"));
    auto balance = sum_customer_advances(conn(), shop.commerce_id, "CL-1");
    ASSERT_FALSE(balance);
    EXPECT_EQ(balance.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace tarveno

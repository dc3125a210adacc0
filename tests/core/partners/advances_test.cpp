// The customer advance balance and its rows.
#include <gtest/gtest.h>

#include "core/cash/ledger.hpp"
#include "core/partners/advances.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

// Checks that a customer's advance balance is the sum of the rows that ledger::post_to_advance
// writes to customer_advances, as read back by sum_customer_advances. The set-up makes two
// commerces with a client each, and the tests then post rows and read the balance or the row count
// on the same connection. Deposits are posted as positive amounts and the use of an advance on a
// sale as a negative one, so a plain sum gives the balance.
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
    // With no row posted yet the balance is a successful zero, not an error.
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 0.0);
    ASSERT_TRUE(ledger::post_to_advance(
        conn(), shop.commerce_id, {.id = "ADV-1", .client_id = "CL-1", .amount = 10000, .kind = "depot"},
        "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE(ledger::post_to_advance(
        conn(), shop.commerce_id,
        {.id = "ADV-2", .client_id = "CL-1", .amount = -2500.5, .kind = "vente", .ref_id = "S-1"},
        "2026-01-02T00:00:00+00:00"));
    // The same customer id in another commerce counts for that commerce only.
    ASSERT_TRUE(ledger::post_to_advance(conn(), other.commerce_id,
                                        {.id = "ADV-3", .client_id = "CL-1", .amount = 700, .kind = "depot"},
                                        "2026-01-02T00:00:00+00:00"));
    // 10000 - 2500.5 = 7499.5, a value a double holds exactly, so plain equality is enough.
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 7499.5);
    EXPECT_EQ(sum_customer_advances(conn(), other.commerce_id, "CL-1"), 700.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances WHERE ref_id='S-1' AND kind='vente'"), 1);
}

TEST_F(AdvancesTest, SameIdTwiceWritesOneRowAndSucceeds) {
    for (int i = 0; i < 2; ++i) {
        auto r = ledger::post_to_advance(
            conn(), shop.commerce_id,
            {.id = "ADV-X", .client_id = "CL-1", .amount = 100.0 + i, .kind = "depot"},
            "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(r) << r.error().text;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances WHERE id='ADV-X'"), 1);
    EXPECT_EQ(sum_customer_advances(conn(), shop.commerce_id, "CL-1"), 100.0);
}

TEST_F(AdvancesTest, FailedReadIsTheDatabaseErrorNeverZero) {
    ASSERT_TRUE(ledger::post_to_advance(conn(), shop.commerce_id,
                                        {.id = "ADV-1", .client_id = "CL-1", .amount = 50, .kind = "depot"},
                                        "2026-01-01T00:00:00+00:00"));
    // Renaming the table makes the read itself fail. The caller must then get an error, not a zero
    // that looks like a customer without advances.
    ASSERT_TRUE(conn().exec("ALTER TABLE customer_advances RENAME TO customer_advances_gone"));
    auto balance = sum_customer_advances(conn(), shop.commerce_id, "CL-1");
    ASSERT_FALSE(balance);
    EXPECT_EQ(balance.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace tarveno

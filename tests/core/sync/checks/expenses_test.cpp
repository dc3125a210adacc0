// The coherence check of a pulled expense.
#include <gtest/gtest.h>

#include "core/sync/checks/expenses.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Pins how validate_expense sorts an expense: an amount of zero or less, or an account held by
// another commerce, is Invalid, while an account id with no row yet is Pending.
class ExpenseCheck : public testing::CashTest {};

TEST_F(ExpenseCheck, CoherenceCheck) {
    add_account(owner, "TRY-A", 0);
    EXPECT_EQ(validate_expense(conn(), "COM-1", std::nullopt, -5).error().text, "montant de dépense invalide (-5)");
    EXPECT_EQ(validate_expense(conn(), "COM-1", std::nullopt, 0).error().kind, CheckRejection::Kind::Invalid);
    EXPECT_TRUE(validate_expense(conn(), "COM-1", std::nullopt, 5));
    EXPECT_TRUE(validate_expense(conn(), "COM-1", "TRY-A", 5));
    auto pending = validate_expense(conn(), "COM-1", "TRY-Z", 5);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().kind, CheckRejection::Kind::Pending);
    EXPECT_EQ(pending.error().text, "compte TRY-Z pas encore répliqué");
    // TRY-A exists and passes for COM-1 above, so only the commerce differs: waiting could not
    // settle it.
    EXPECT_EQ(validate_expense(conn(), "COM-2", "TRY-A", 5).error().kind, CheckRejection::Kind::Invalid);
}

}  // namespace
}  // namespace tarveno

// The change records of customer credits and supplier debts: a due date is a
// balance's, so a record type without one is refused and nothing is appended.
#include <gtest/gtest.h>

#include <optional>

#include "core/sync/capture/balances.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using testing::kNow;
using testing::SyncFixture;

TEST(BalanceRecords, DueDateOfATypeWithoutOneIsRefused) {
    SyncFixture fx;
    for (const char* type : {"sale", "credit_payment", ""}) {
        SCOPED_TRACE(type);
        auto r = sync::capture_due_date(fx.conn(), "COM-1", type, "X-1", std::nullopt, kNow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    }
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);
}

}  // namespace
}  // namespace tarveno

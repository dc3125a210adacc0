// The resolution of a conflict here and its change record.
#include <gtest/gtest.h>

#include "core/sync/conflicts.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using testing::kNow;
using testing::SyncFixture;

// The same call is made on the same conflict while its record can't be written, then once it can,
// and then again when nothing is left to resolve, so the steps depend on their order.
TEST(SyncConflicts, AResolutionIsKeptOnlyWithItsRecord) {
    SyncFixture fx;
    // The temporary trigger aborts each insert into sync_operations, so the resolution fails at
    // its record and not at the conflict's own row.
    fx.exec("INSERT INTO sync_conflicts (id, commerce_id, kind, ref_id, detail) VALUES "
            "('CFL-1','COM-1','return','V1','Retour au-delà du vendu');"
            "CREATE TEMP TRIGGER no_record BEFORE INSERT ON sync_operations "
            "BEGIN SELECT RAISE(ABORT, 'journal indisponible'); END;");
    // The record cannot be written: the conflict stays open, and the caller hears of it.
    auto failed = sync::resolve_open_conflict(fx.conn(), "COM-1", "CFL-1", "ACC-1", kNow, "remboursé");
    EXPECT_FALSE(failed);
    // COALESCE is needed because in SQLite a NULL operand makes the whole concatenation NULL.
    // Nobody is set as resolver, so the text ends at the bar.
    EXPECT_EQ(fx.text("SELECT status || '|' || COALESCE(resolved_by,'') FROM sync_conflicts"), "open|");
    fx.exec("DROP TRIGGER no_record");

    auto resolved = sync::resolve_open_conflict(fx.conn(), "COM-1", "CFL-1", "ACC-1", kNow, "remboursé");
    ASSERT_TRUE(resolved) << resolved.error().text;
    EXPECT_TRUE(*resolved);
    // Without COALESCE here, a resolver or note left NULL would make the whole text NULL and fail
    // the comparison.
    EXPECT_EQ(fx.text("SELECT status || '|' || resolved_by || '|' || resolution_note FROM sync_conflicts"),
              "resolved|ACC-1|remboursé");
    auto ops = fx.all_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].entity_type, "sync_conflict");
    EXPECT_EQ(ops[0].entity_id, "CFL-1");
    EXPECT_EQ(ops[0].operation, "resolve");
    EXPECT_EQ(ops[0].created_at, kNow);
    EXPECT_EQ(ops[0].payload,
              std::optional<std::string>(
                  R"({"detail":"Retour au-delà du vendu","id":"CFL-1","kind":"return","ref_id":"V1",)"
                  R"("resolution_note":"remboursé","resolved_at":"2026-03-05T14:07:09.123456700+00:00",)"
                  R"("resolved_by":"ACC-1"})"));

    // Already resolved, or another commerce's: nothing changes, nothing is recorded.
    for (const char* commerce : {"COM-1", "COM-2"}) {
        // COM-1 owns the conflict but it is already resolved, while COM-2 doesn't own it. Both get
        // a successful result holding false, not an error.
        SCOPED_TRACE(commerce);
        auto again = sync::resolve_open_conflict(fx.conn(), commerce, "CFL-1", "ACC-1", "2026-03-06", "encore");
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_FALSE(*again);
    }
    EXPECT_EQ(fx.all_ops().size(), 1u);
}

}  // namespace
}  // namespace tarveno

// The swap of the live database file for a restored one: success, the
// roll-back, a swap stopped at each step as a crash would stop it (followed
// by the start-up repair), reopening that never creates a missing file, the
// backup copy's order of the pending records, and what the restored file
// keeps of the live file's writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/sync/outbox.hpp"
#include "server/db_pool.hpp"
#include "server/local/backup_store.hpp"
#include "server/startup.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

namespace fs = std::filesystem;

// A whole-schema database holding one commerce.
void make_database(const std::string& path, const std::string& commerce_id) {
    testing::copy_migrated_database(path);
    auto conn = open_pooled_connection(path).value();
    testing::add_commerce(*conn, commerce_id, "Boutique " + commerce_id);
}

bool has_commerce(db::Connection& conn, const std::string& id) {
    return restored_commerce_exists(conn, id);
}

std::string integrity(db::Connection& conn) {
    return db::query_text(conn, "PRAGMA integrity_check").value().value_or("");
}

size_t scratch_files(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".restore-") != std::string::npos) ++n;
    return n;
}

MemberContext caller_of(const std::string& commerce_id) {
    return MemberContext{"USR-O", "MBR-O", commerce_id, "Propriétaire", "Owner", "Boutique"};
}

class DatabaseSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        make_database(live, "COM-OLD");
        pool = DbPool::open_database(open_and_migrate(live).value(), live);
        // A row that so far lives only in the write-ahead log.
        auto lease = pool->acquire_connection();
        testing::add_commerce(*lease, "COM-OLD-WAL", "Dans le journal");
    }
    void TearDown() override { set_swap_stop_for_tests({}); }

    // A swap as the restore runs it, holding the pool's gate alone.
    std::expected<bool, SwapFailure> swap(const std::string& scratch_path, const MemberContext& caller) {
        FileGate::SwapHold hold = pool->gate().enter_swap();
        return swap_database(hold, *pool, live, scratch_path, caller);
    }
    std::string scratch(const std::string& commerce_id) {
        std::string path = restore_scratch_path(live);
        make_database(path, commerce_id);
        return path;
    }
    // Every slot serves the file that holds this commerce.
    void expect_every_slot_has(const std::string& commerce_id) {
        auto held = pool->lock_all_slots();
        for (auto& slot : held) {
            SCOPED_TRACE("slot " + std::to_string(slot.slot_index()));
            EXPECT_TRUE(has_commerce(*slot, commerce_id));
        }
    }

    testing::TempDir dir;
    std::string live = dir.file("live.db");
    std::shared_ptr<DbPool> pool;
};

TEST_F(DatabaseSwap, InstallsKeepsThePreviousFileAndAuditsTheRestore) {
    ASSERT_GT(pool->size(), 1u);
    auto r = swap(scratch("COM-NEW"), caller_of("COM-NEW"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    expect_every_slot_has("COM-NEW");
    EXPECT_EQ(scratch_files(dir.path()), 0u);
    {
        auto lease = pool->acquire_connection();
        EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM audit_log WHERE action='restore' AND "
                                        "detail='Base locale restaurée depuis une sauvegarde'")
                      .value(),
                  1);
        // The pool writes into the restored file, not into a placeholder.
        testing::add_commerce(*lease, "COM-AFTER", "Après");
    }
    {
        auto previous = open_pooled_connection(set_aside_path(live)).value();
        EXPECT_TRUE(has_commerce(*previous, "COM-OLD"));
        EXPECT_TRUE(has_commerce(*previous, "COM-OLD-WAL"));
        auto current = open_pooled_connection(live).value();
        EXPECT_TRUE(has_commerce(*current, "COM-AFTER"));
    }

    // A second restore keeps only the database it replaced; a restore of
    // another commerce answers false and writes no audit row.
    r = swap(scratch("COM-THIRD"), caller_of("COM-NEW"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    expect_every_slot_has("COM-THIRD");
    {
        auto lease = pool->acquire_connection();
        EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM audit_log WHERE action='restore'").value(), 0);
    }
    auto previous = open_pooled_connection(set_aside_path(live)).value();
    EXPECT_TRUE(has_commerce(*previous, "COM-NEW"));
    EXPECT_FALSE(has_commerce(*previous, "COM-OLD"));
}

// The restored file takes in what the live file knew of its writes: the
// write clock, the ranks known and the caps of named records, its writes
// whose verdict is to come that may be in the journal (not one that never
// left), and the newest stamp of each value of the other types, kept apart
// from the values' own writes.
TEST_F(DatabaseSwap, TheRestoredFileKeepsWhatTheLiveFileKnewOfItsWrites) {
    // A stamp an hour ahead, which the clock still follows.
    const int64_t newest = (now_utc() + std::chrono::hours(1)).time_since_epoch().count();
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("UPDATE write_clock SET newest = " + std::to_string(newest) +
                                ", received = 1700000000000000000"));
        ASSERT_TRUE(lease->exec(R"sql(
INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) VALUES
  ('COM-OLD', 'product', 'P-1', 'row', '2026-12-20T10:00:00+00:00', 'SYN-P1'),
  ('COM-OLD', 'product', 'P-1', 'deleted', '2026-12-19T10:00:00+00:00', 'SYN-P0');
INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting) VALUES
  ('COM-OLD', 'SYN-S1', 'setting', 'ticket_footer', '2026-12-20T11:00:00+00:00', '2026-12-20T11:00:00+00:00', 0),
  ('COM-OLD', 'SYN-S2', 'setting', 'ticket_footer', '2026-12-20T12:00:00+00:00', '2026-12-20T12:00:00+00:00', 1),
  ('COM-OLD', 'SYN-S3', 'setting', 'ticket_footer', '2026-12-20T13:00:00+00:00', '2026-12-20T13:00:00+00:00', 1);
INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) VALUES
  ('SYN-S2', 'COM-OLD', 'setting', 'ticket_footer', 'update', '{}', '2026-12-20T12:00:00+00:00');
INSERT INTO rank_caps (commerce_id, record_id, below_record) VALUES ('COM-OLD', 'SYN-S0', 'SYN-S1');
)sql"));
    }
    auto r = swap(scratch("COM-OLD"), caller_of("COM-OLD"));
    ASSERT_TRUE(r) << r.error().message;
    auto lease = pool->acquire_connection();
    EXPECT_GE(db::query_i64(*lease, "SELECT newest FROM write_clock").value(), newest);
    EXPECT_EQ(db::query_i64(*lease, "SELECT received FROM write_clock").value(), 1700000000000000000);
    EXPECT_EQ(db::query_text(*lease, "SELECT group_concat(part || ' ' || written_at, ', ') FROM newest_writes "
                                     "WHERE entity_id = 'P-1'")
                  .value(),
              "restored 2026-12-20T10:00:00+00:00");
    EXPECT_EQ(db::query_text(*lease, "SELECT group_concat(record_id || ' ' || awaiting, ', ') FROM (SELECT * FROM "
                                     "write_ranks ORDER BY record_id)")
                  .value(),
              "SYN-S1 0, SYN-S3 1");
    EXPECT_EQ(db::query_text(*lease, "SELECT below_record FROM rank_caps WHERE record_id = 'SYN-S0'").value(),
              "SYN-S1");
}

TEST_F(DatabaseSwap, UnreadableBackupIsRolledBack) {
    const std::string bad = restore_scratch_path(live);
    {
        auto conn = db::Connection::open(bad).value();
        ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    }
    auto r = swap(bad, caller_of("COM-OLD"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Base restaurée illisible : ")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(" \xE2\x80\x94 la base précédente a été remise en place."));
    expect_every_slot_has("COM-OLD-WAL");
    EXPECT_FALSE(fs::exists(set_aside_path(live)));
    EXPECT_EQ(scratch_files(dir.path()), 0u);
}

TEST_F(DatabaseSwap, MissingScratchFileIsRolledBack) {
    auto r = swap(restore_scratch_path(live), caller_of("COM-OLD"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Installation impossible : ")) << r.error().message;
    expect_every_slot_has("COM-OLD");
}

// A process that dies part-way leaves either the previous database or the
// restored one, whole, for the next start-up.
TEST(DatabaseSwapInterrupted, NextStartFindsAWholeDatabase) {
    struct Case {
        const char* name;
        SwapStep step;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"connections closed", SwapStep::PlaceholdersIn, false},
        {"live file set aside", SwapStep::SetAside, false},
        {"journal files removed", SwapStep::WalRemoved, false},
        {"restored file renamed in", SwapStep::Installed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string live = dir.file("live.db");
        make_database(live, "COM-OLD");
        const std::string scratch = restore_scratch_path(live);
        make_database(scratch, "COM-NEW");
        {
            auto pool = DbPool::open_database(open_and_migrate(live).value(), live);
            {
                auto lease = pool->acquire_connection();
                testing::add_commerce(*lease, "COM-OLD-WAL", "Dans le journal");
            }
            set_swap_stop_for_tests([&](SwapStep s) { return s == c.step; });
            auto hold = pool->gate().enter_swap();
            auto r = swap_database(hold, *pool, live, scratch, caller_of("COM-NEW"));
            set_swap_stop_for_tests({});
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().abandoned);
        }
        // Start-up: the repair, then the usual open and migrations.
        repair_interrupted_restore(live);
        auto conn = open_and_migrate(live);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(integrity(**conn), "ok");
        EXPECT_EQ(has_commerce(**conn, "COM-NEW"), c.restored);
        EXPECT_EQ(has_commerce(**conn, "COM-OLD"), !c.restored);
        EXPECT_EQ(has_commerce(**conn, "COM-OLD-WAL"), !c.restored);
        // The scratch file of the interrupted restore went with the repair.
        EXPECT_EQ(scratch_files(dir.path()), 0u);
    }
}

// Reopening after a failed swap never turns a missing file into an empty
// database that would then be served.
TEST(DatabaseSwapReopen, NeverCreatesAMissingFile) {
    testing::TempDir dir;
    const std::string missing = dir.file("gone.db");
    EXPECT_FALSE(reopen_original_database(missing));
    EXPECT_FALSE(fs::exists(missing));

    const std::string live = dir.file("live.db");
    make_database(live, "COM-OLD");
    auto pool = DbPool::open_database(open_and_migrate(live).value(), live);
    auto held = pool->lock_all_slots();
    DbPool::open_connection(held, missing);
    EXPECT_FALSE(fs::exists(missing));
    for (auto& slot : held) EXPECT_TRUE(has_commerce(*slot, "COM-OLD"));
}

// A backup copy keeps the order in which the till made its pending records,
// which its pushes follow, whatever their stamps (here each is stamped
// before the one made before it) and whatever rows went before the copy (a
// commerce deleted, records sent).
TEST(BackupCopy, KeepsTheOrderInWhichPendingRecordsWereMade) {
    testing::TempDir dir;
    const std::string live = dir.file("live.db");
    make_database(live, "COM-A");
    auto conn = open_pooled_connection(live).value();
    auto append = [&](const char* commerce, const char* at) {
        EXPECT_TRUE(db::execute(*conn, "UPDATE write_clock SET newest = 0"));
        auto r = sync::append_sync_op_with_id(*conn, commerce, "client", "CL-1", "insert", "{}", std::nullopt, at);
        EXPECT_TRUE(r) << r.error().text;
        return r ? r->id : std::string();
    };
    std::vector<std::string> made;
    for (int i = 9; i > 0; --i) {
        const std::string at = "2026-03-05T10:00:0" + std::to_string(i) + "+00:00";
        append("COM-B", at.c_str());
        made.push_back(append("COM-A", at.c_str()));
    }
    ASSERT_TRUE(db::execute(*conn, "DELETE FROM sync_operations WHERE commerce_id = 'COM-B'"));
    ASSERT_TRUE(sync::mark_sync_ops_synced(*conn, std::vector<std::string>{made[2], made[5]}, "pousse"));
    made.erase(made.begin() + 5);
    made.erase(made.begin() + 2);

    const std::string copy = dir.file("copie.db");
    ASSERT_TRUE(copy_database_into(*conn, copy));
    auto copied = open_pooled_connection(copy).value();
    std::vector<std::string> pushed;
    for (size_t page = 0; page <= made.size(); ++page) {
        auto batch = sync::list_push_batch(*copied, "COM-A", 1, "2026-03-05T11:00:00+00:00");
        ASSERT_TRUE(batch) << batch.error().text;
        if (batch->empty()) break;
        pushed.push_back(batch->front().id);
        ASSERT_TRUE(sync::mark_sync_ops_synced(*copied, std::vector<std::string>{pushed.back()}, "pousse"));
    }
    EXPECT_EQ(pushed, made);
}

}  // namespace
}  // namespace tarveno

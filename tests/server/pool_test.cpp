#include "server/db_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "server/startup.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/log_capture.hpp"

namespace tarveno {
namespace {

using testing::TempDir;
using testing::eventually;

std::shared_ptr<DbPool> make_pool(const std::string& path) {
    testing::copy_migrated_database(path);
    auto first = open_and_migrate(path);
    EXPECT_TRUE(first.has_value());
    return DbPool::open_database(std::move(*first), path);
}

TEST(DbPool, FourSlotsForeignKeysOnAndAFifthCallerWaits) {
    TempDir dir;
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    auto pool = make_pool(dir.file("p.db"));
    set_log_sink({});
    ASSERT_EQ(pool->size(), 4u);
    EXPECT_EQ(lines, std::vector<std::string>{"[db] pool SQLite : 4 connexion(s) WAL."});

    std::vector<ConnLease> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(pool->acquire_connection());
        EXPECT_EQ(held.back().slot_index(), static_cast<size_t>(i));
        EXPECT_EQ(db::query_i64(*held.back(), "PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(db::query_text(*held.back(), "PRAGMA journal_mode").value(), "wal");
    }
    std::atomic<bool> got{false};
    auto fifth = std::async(std::launch::async, [&] {
        auto lease = pool->acquire_connection();
        got = true;
        return lease.slot_index();
    });
    auto wait_for_waiter = [&] {
        for (int i = 0; i < 20000 && pool->waiting() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pool->waiting();
    };
    EXPECT_EQ(wait_for_waiter(), 1u);
    EXPECT_FALSE(got.load());
    held[3] = ConnLease();  // freeing slot 3 does not serve the waiter, which waits on slot 0
    EXPECT_EQ(pool->waiting(), 1u);
    EXPECT_FALSE(got.load());
    held[0] = ConnLease();
    EXPECT_EQ(fifth.get(), 0u);
}

TEST(DbPool, FirstFreeSlotIsHandedOut) {
    TempDir dir;
    auto pool = make_pool(dir.file("p.db"));
    auto a = pool->acquire_connection();
    auto b = pool->acquire_connection();
    EXPECT_EQ(pool->acquire_connection().slot_index(), 2u);
}

// The device signing key is kept per pooled connection; a restore replaces
// every connection, and a key read from the old database must go with it.
TEST(DbPool, ReplacingAConnectionForgetsTheKeyKeptWithIt) {
    TempDir dir;
    std::string path = dir.file("p.db");
    auto pool = make_pool(path);
    {
        std::vector<ConnLease> held = pool->lock_all_slots();
        for (auto& lease : held) lease.device_key() = "cle-ancienne-base";
    }
    {
        std::vector<ConnLease> held = pool->lock_all_slots();
        held[0].replace(open_pooled_connection(path).value());
        DbPool::open_connection(held, path);
        for (auto& lease : held) {
            SCOPED_TRACE("slot " + std::to_string(lease.slot_index()));
            EXPECT_FALSE(lease.device_key().has_value());
        }
    }
}

TEST(DbPool, ConcurrentWritersAllCommit) {
    TempDir dir;
    auto pool = make_pool(dir.file("p.db"));
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)"));
    }
    constexpr int kThreads = 8, kWrites = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                auto lease = pool->acquire_connection();
                auto txn = db::Txn::begin(*lease);
                if (!txn) {
                    ++failures;
                    continue;
                }
                // Read, then write: the pattern that fails at once in WAL mode
                // when a deferred transaction loses the race for the write lock.
                auto n = db::query_i64(*lease, "SELECT COUNT(*) FROM t");
                if (!n || !db::execute(*lease, "INSERT INTO t (n) VALUES (?1)", **n + t) || !txn->commit())
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto lease = pool->acquire_connection();
    EXPECT_EQ(db::query_i64(*lease, "SELECT COUNT(*) FROM t").value(), kThreads * kWrites);
}

TEST(DbPool, TransactionGuardRollsBackUnlessCommittedAndNestsAsSavepoint) {
    testing::TestDb tdb;
    auto& c = tdb.conn();
    ASSERT_TRUE(c.exec("CREATE TABLE t (n INTEGER)"));
    {
        auto txn = db::Txn::begin(c);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(db::execute(c, "INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(db::query_i64(c, "SELECT COUNT(*) FROM t").value(), 0);
    {
        auto outer = db::Txn::begin(c);
        ASSERT_TRUE(db::execute(c, "INSERT INTO t VALUES (1)"));
        {
            auto inner = db::Txn::begin(c);
            ASSERT_TRUE(inner && inner->is_savepoint());
            ASSERT_TRUE(db::execute(c, "INSERT INTO t VALUES (2)"));
        }  // the savepoint is undone, the outer transaction goes on
        ASSERT_TRUE(outer->commit());
    }
    EXPECT_EQ(db::query_i64(c, "SELECT COUNT(*) FROM t").value(), 1);
    EXPECT_EQ(db::query_i64(c, "SELECT MAX(n) FROM t").value(), 1);
    EXPECT_FALSE(c.in_transaction());
    // The writer lock was released: another guard can begin at once.
    EXPECT_TRUE(db::Txn::begin(c).has_value());
}

TEST(DbPool, AnEmptyViewBindsAnEmptyTextNotNull) {
    testing::TestDb tdb;
    auto& c = tdb.conn();
    ASSERT_TRUE(c.exec("CREATE TABLE t (s TEXT NOT NULL)"));
    ASSERT_TRUE(db::execute(c, "INSERT INTO t VALUES (?1)", std::string_view{}));
    EXPECT_EQ(db::query_text(c, "SELECT s FROM t").value(), "");
}

TEST(DbPool, StatementCacheSurvivesNestedUseOfOneText) {
    testing::TestDb tdb;
    auto& c = tdb.conn();
    ASSERT_TRUE(c.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1),(2)"));
    const char* sql = "SELECT n FROM t ORDER BY n";
    auto outer = c.prepare(sql);
    ASSERT_TRUE(outer.step().value());
    {
        auto inner = c.prepare(sql);  // same text while the first is in use
        ASSERT_TRUE(inner.step().value());
        EXPECT_EQ(inner.i64(0), 1);
    }
    ASSERT_TRUE(outer.step().value());
    EXPECT_EQ(outer.i64(0), 2);
    auto bad = c.prepare("SELECT nope FROM t");
    auto r = bad.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(fmt_core_error(r.error()), "Base de données : no such column: nope");
}

// Cycles of one file run side by side; a swap waits for those under way, and
// from the moment it waits no new cycle enters before it is done (a cycle
// that comes meanwhile is turned away at once rather than waiting), so that a
// stream of cycles cannot keep it waiting. The file gets a new number only
// when the swap replaced it.
TEST(FileGate, ASwapWaitsForTheCyclesUnderWayAndKeepsNewOnesOut) {
    struct Case {
        const char* name;
        bool replaced;
    };
    const Case cases[] = {{"file replaced", true}, {"swap rolled back", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileGate gate;
        const uint64_t before = gate.file_number();
        std::mutex order_lock;
        std::vector<std::string> order;
        auto note = [&](std::string event) {
            std::lock_guard g(order_lock);
            order.push_back(std::move(event));
        };
        // Two cycles under way (of two commerces).
        auto first = gate.try_enter_cycle();
        auto second = gate.try_enter_cycle();
        ASSERT_TRUE(first && second);
        std::atomic<size_t> told{0};
        std::thread swap([&] {
            FileGate::SwapHold hold = gate.enter_swap([&](size_t cycles) { told = cycles; });
            note("swap");
            EXPECT_EQ(hold.cycles_met(), 2u);
            // No cycle enters while the swap runs.
            EXPECT_FALSE(gate.try_enter_cycle());
            if (c.replaced) hold.file_replaced();
        });
        ASSERT_TRUE(eventually([&] { return gate.swap_waiting(); }));
        EXPECT_FALSE(gate.try_enter_cycle());
        note("cycles under way end");
        first.reset();
        second.reset();
        swap.join();
        EXPECT_TRUE(gate.try_enter_cycle());
        EXPECT_EQ(told.load(), 2u);
        EXPECT_EQ(order, (std::vector<std::string>{"cycles under way end", "swap"}));
        EXPECT_EQ(gate.file_number() != before, c.replaced);
        EXPECT_FALSE(gate.swap_waiting());
    }
}

// A swap that a cycle still keeps out when its limit passes leaves without
// having entered: the cycle goes on, new cycles enter again, the file keeps
// its number, and a later swap enters once the cycles are gone.
TEST(FileGate, ASwapGivesUpAtItsLimit) {
    FileGate gate;
    const uint64_t before = gate.file_number();
    auto cycle = gate.try_enter_cycle();
    ASSERT_TRUE(cycle);
    size_t told = 0;
    auto hold = gate.enter_swap_until(FileGate::Clock::now() + std::chrono::milliseconds(50),
                                      [&](size_t cycles) { told = cycles; });
    EXPECT_FALSE(hold);
    EXPECT_EQ(told, 1u);
    EXPECT_FALSE(gate.swap_waiting());
    EXPECT_TRUE(gate.try_enter_cycle());
    cycle.reset();
    auto later = gate.enter_swap_until(FileGate::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->cycles_met(), 0u);
    EXPECT_EQ(gate.file_number(), before);
}

TEST(Startup, BadDatabaseFilesStopWithTheirTextAndAreNotOverwritten) {
    TempDir dir;
    std::string junk = dir.file("junk.db");
    std::string content(8192, 'x');
    std::ofstream(junk) << content;
    auto r = open_and_migrate(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("pragmas SQLite (WAL / busy_timeout): ", 0), 0u) << r.error();
    std::ifstream in(junk);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after, content);

    auto missing_dir = open_and_migrate(dir.file("no/such/dir/x.db"));
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().rfind("ouverture de la base matérialisée: ", 0), 0u) << missing_dir.error();

    // A place where nothing can be written, even by root.
    auto read_only = open_and_migrate("/proc/tarveno-test.db");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().rfind("ouverture de la base matérialisée: ", 0), 0u) << read_only.error();
}

TEST(Startup, InterruptedRestoreIsRepaired) {
    TempDir dir;
    std::string path = dir.file("r.db");
    std::ofstream(path + ".avant-restore") << "saved";
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    repair_interrupted_restore(path);
    // With both files present the rescue file is left alone.
    std::ofstream(path + ".avant-restore") << "second";
    repair_interrupted_restore(path);
    set_log_sink({});
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "saved");
    EXPECT_TRUE(std::filesystem::exists(path + ".avant-restore"));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[restore] restauration interrompue détectée : base précédente remise en place."});
}

}  // namespace
}  // namespace tarveno

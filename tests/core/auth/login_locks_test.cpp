#include "core/auth/login_locks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/auth_fixture.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LoginLocks, KeyIsTheSha256OfTheSignInKey) {
    EXPECT_EQ(login_lock_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(login_lock_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LoginLocks, DurationDoublesUpTo900) {
    const std::pair<uint64_t, int64_t> table[] = {{0, 30},     {1, 60},          {2, 120},  {3, 240},
                                                  {4, 480},    {5, 900},         {31, 900}, {32, 900},
                                                  {1000, 900}, {UINT64_MAX, 900}};
    for (auto [base, secs] : table) EXPECT_EQ(login_lock_duration(base), secs) << base;
}

class FailureMap : public ::testing::Test {
  protected:
    void SetUp() override {
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override { set_log_sink({}); }
    // Four failures that do not lock, then the fifth that does.
    std::optional<LoginLockSet> five(const std::string& key, uint64_t stored, MonoTime at) {
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_login_failure(map, key, stored, at));
        return record_login_failure(map, key, stored, at);
    }
    LoginFailureEntries map;
    MonoTime t0 = MonoTime{} + std::chrono::hours(1000);
    std::vector<std::string> lines;
};

TEST_F(FailureMap, LocksAtTheFifthAndDoubles) {
    MonoTime t = t0;
    const int64_t expected[] = {30, 60, 120, 240, 480, 900, 900};
    for (size_t i = 0; i < std::size(expected); ++i) {
        auto set = five("USR-12345678", 0, t);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->level, i + 1);
        EXPECT_EQ(set->duration_secs, expected[i]);
        // The lock shows the whole seconds left plus one.
        EXPECT_EQ(login_locked_seconds(map, "USR-12345678", t), expected[i] + 1);
        EXPECT_EQ(login_locked_seconds(map, "USR-12345678", t + milliseconds(500)), expected[i]);
        EXPECT_EQ(login_locked_seconds(map, "USR-12345678", t + seconds(expected[i]) - milliseconds(1)), 1);
        EXPECT_FALSE(login_locked_seconds(map, "USR-12345678", t + seconds(expected[i])));
        EXPECT_FALSE(login_locked_seconds(map, "another", t));
        t += seconds(expected[i]);
    }
    ASSERT_EQ(lines.size(), std::size(expected));
    EXPECT_EQ(lines[0], "[securite] login local verrouillé : clé=…678 verrou#1 durée=30s");
    EXPECT_EQ(lines[6], "[securite] login local verrouillé : clé=…678 verrou#7 durée=900s");
}

TEST_F(FailureMap, StoredLevelRaisesTheBase) {
    auto set = five("k", 3, t0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->level, 4u);
    EXPECT_EQ(set->duration_secs, 240);
    // The memory level wins when it is higher.
    set = five("k", 1, t0 + seconds(240));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->level, 5u);
    EXPECT_EQ(set->duration_secs, 480);
    set = five("huge", UINT64_MAX, t0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->duration_secs, 900);
    EXPECT_EQ(lines.back(), "[securite] login local verrouillé : clé=…uge verrou#4294967295 durée=900s");
}

TEST_F(FailureMap, ShortAndMultibyteKeysInTheLogLine) {
    ASSERT_TRUE(five("ab", 0, t0));
    ASSERT_TRUE(five("+224 é€😀", 0, t0));
    EXPECT_EQ(lines[0], "[securite] login local verrouillé : clé=…ab verrou#1 durée=30s");
    EXPECT_EQ(lines[1], "[securite] login local verrouillé : clé=…é€😀 verrou#1 durée=30s");
}

TEST_F(FailureMap, OldFailuresAreForgottenAfterADay) {
    for (int i = 0; i < 4; ++i) record_login_failure(map, "k", 0, t0);
    // 23 hours later the count goes on and the fifth failure locks.
    EXPECT_TRUE(record_login_failure(map, "k", 0, t0 + std::chrono::hours(23)));
    LoginFailureEntries other;
    for (int i = 0; i < 4; ++i) record_login_failure(other, "k", 0, t0);
    // 24 hours after the fourth, the entry is pruned first and the count starts at 1.
    EXPECT_FALSE(record_login_failure(other, "k", 0, t0 + seconds(86400)));
    EXPECT_EQ(other.at("k").failures, 1u);
}

TEST_F(FailureMap, PruningKeepsRunningLocksAndEmptiesAt4096) {
    ASSERT_TRUE(five("locked", 0, t0));
    record_login_failure(map, "stale", 0, t0);
    // A day later: the stale entry goes, the running lock would too if over.
    MonoTime later = t0 + seconds(86400);
    record_login_failure(map, "fresh", 0, later);
    EXPECT_FALSE(map.contains("stale"));
    EXPECT_FALSE(map.contains("locked"));  // its 30-second lock ended long ago
    EXPECT_TRUE(map.contains("fresh"));

    LoginFailureEntries big;
    ASSERT_TRUE([&] {
        for (int i = 0; i < 4; ++i) record_login_failure(big, "locked", 0, t0);
        return record_login_failure(big, "locked", 0, t0).has_value();
    }());
    for (int i = 0; i < 4094; ++i)
        record_login_failure(big, std::string("k").append(std::to_string(i)), 0, t0);
    EXPECT_EQ(big.size(), 4095u);
    record_login_failure(big, "one-more", 0, t0);  // 4,095 remain after pruning: kept
    EXPECT_EQ(big.size(), 4096u);
    record_login_failure(big, "again", 0, t0);  // 4,096 remain: the whole map goes
    EXPECT_EQ(big.size(), 1u);
    EXPECT_FALSE(login_locked_seconds(big, "locked", t0));
}

TEST_F(FailureMap, ClearForgetsEverything) {
    ASSERT_TRUE(five("k", 0, t0));
    map.erase("k");
    EXPECT_FALSE(login_locked_seconds(map, "k", t0));
    auto set = five("k", 0, t0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->duration_secs, 30);
}

class StoredLock : public ::testing::Test {
  protected:
    void SetUp() override {
        set_clock_for_tests([this] { return now; });
    }
    void TearDown() override { set_clock_for_tests({}); }
    std::optional<std::string> until(const std::string& sign_in_key) {
        return db::query_text(db.conn(), "SELECT locked_until FROM login_locks WHERE cle=?1",
                              login_lock_key(sign_in_key))
            .value();
    }
    testing::TestDb db;
    TimePoint now = *parse_time("2026-12-12T08:30:00.250+00:00");
};

// The stored lock of a key, on a database whose lock table can be read.
std::optional<int64_t> stored_lock(db::Connection& conn, std::string_view sign_in_key) {
    return check_stored_login_lock(conn, sign_in_key).value();
}

TEST_F(StoredLock, WrittenCheckedAndCleared) {
    std::string key = login_lock_key("USR-1");
    EXPECT_EQ(stored_login_level(db.conn(), key), 0u);
    store_login_lock(db.conn(), key, 1, 30);
    auto row = db.conn().prepare("SELECT cle, strikes, locked_until, maj FROM login_locks");
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.text(0), key);
    EXPECT_EQ(row.i64(1), 1);
    EXPECT_EQ(row.text(2), "2026-12-12T08:30:30.250+00:00");
    EXPECT_EQ(row.text(3), "2026-12-12T08:30:00.250+00:00");
    EXPECT_FALSE(row.step().value());
    EXPECT_EQ(stored_login_level(db.conn(), key), 1u);

    // Same UTC second as the write: 30 whole seconds left, shown as 31.
    now += milliseconds(700);
    EXPECT_EQ(stored_lock(db.conn(), "USR-1"), 31);
    now += milliseconds(100);  // 08:30:01.050
    EXPECT_EQ(stored_lock(db.conn(), "USR-1"), 30);
    EXPECT_EQ(stored_lock(db.conn(), ""), std::nullopt);
    EXPECT_EQ(stored_lock(db.conn(), "USR-2"), std::nullopt);
    now = *parse_time("2026-12-12T08:30:30.000+00:00");
    EXPECT_EQ(stored_lock(db.conn(), "USR-1"), std::nullopt);
    EXPECT_EQ(until("USR-1"), std::nullopt);
    EXPECT_EQ(stored_login_level(db.conn(), key), 1u);  // the level stays

    store_login_lock(db.conn(), key, 2, 60);
    EXPECT_EQ(stored_login_level(db.conn(), key), 2u);
    EXPECT_EQ(stored_lock(db.conn(), "USR-1"), 61);
    clear_stored_login_lock(db.conn(), key);
    EXPECT_EQ(stored_lock(db.conn(), "USR-1"), std::nullopt);
    EXPECT_EQ(stored_login_level(db.conn(), key), 0u);
}

TEST_F(StoredLock, OddStoredValues) {
    struct Case {
        const char* locked_until;
        int64_t strikes;
        std::optional<int64_t> shown;
        uint64_t level;
    };
    const Case cases[] = {
        {"2026-12-12 08:31:00", 2, 61, 2},           // a blank between date and time, no offset
        {"2026-12-12T09:31:00+01:00", 3, 61, 3},     // another offset
        {"2026-12-12t08:30:10Z", -4, 11, 0},         // negative strikes count as 0
        {"le 12 décembre", 1, std::nullopt, 1},      // unreadable: no lock
        {"2026-12-13T08:30:00+00:00", 1, 86401, 1},  // a day ahead
    };
    std::string key = login_lock_key("k");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locked_until);
        ASSERT_TRUE(db::execute(db.conn(),
                                "INSERT OR REPLACE INTO login_locks (cle, strikes, locked_until, maj) "
                                "VALUES (?1, ?2, ?3, 'x')",
                                key, c.strikes, c.locked_until));
        EXPECT_EQ(stored_lock(db.conn(), "k"), c.shown);
        EXPECT_EQ(stored_login_level(db.conn(), key), c.level);
    }
    // Without the table the lock cannot be read: the check fails rather than
    // letting a locked sign-in through; the level reads 0 and writes are dropped.
    testing::TempDir dir;
    auto bare = db::Connection::open(dir.file("bare.db")).value();
    auto unreadable = check_stored_login_lock(*bare, "k");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ErrorKind::Database);
    EXPECT_EQ(stored_login_level(*bare, key), 0u);
    store_login_lock(*bare, key, 1, 30);
    clear_stored_login_lock(*bare, key);
}

// Attempts are reserved before their secret is checked: at most five of one
// key are in flight or counted before the lock decides.
TEST(LoginFailureMapTest, ReservationsStopAtFiveUntilTheirOutcome) {
    MonoTime t = MonoTime{} + std::chrono::hours(1000);
    LoginFailureMap map([&] { return t; });
    constexpr auto kNoWait = std::chrono::milliseconds(0);
    std::vector<LoginFailureMap::Attempt> flying;
    for (int i = 0; i < 5; ++i) {
        auto a = map.reserve("k", kNoWait);
        ASSERT_TRUE(a) << i;
        flying.push_back(std::move(*a));
    }
    // A sixth would be a sixth secret checked before the lock: it waits, and
    // past its wait reads as locked for one second.
    auto sixth = map.reserve("k", kNoWait);
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error(), 1);
    EXPECT_TRUE(map.reserve("other", kNoWait));  // other keys are not held up

    // A request refused before its check gives its place back.
    flying.pop_back();
    auto again = map.reserve("k", kNoWait);
    ASSERT_TRUE(again);
    flying.push_back(std::move(*again));

    // Four fail, the fifth fails and locks: the waiter learns the lock.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(flying[i].failed(0));
    auto set = flying[4].failed(0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->duration_secs, 30);
    auto locked = map.reserve("k", kNoWait);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), 31);
    EXPECT_EQ(map.entry("k")->in_flight, 0u);
}

TEST(LoginFailureMapTest, AWaiterGoesOnOnceASuccessClearsTheKey) {
    LoginFailureMap map;
    std::vector<LoginFailureMap::Attempt> flying;
    for (int i = 0; i < 4; ++i) {
        auto a = map.reserve("k");
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->failed(0));
    }
    auto last = map.reserve("k");
    ASSERT_TRUE(last);
    // The waiter blocks until the attempt in flight succeeds.
    auto waiter = std::async(std::launch::async, [&] { return map.reserve("k").has_value(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    last->succeeded();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(map.entry("k"));  // the success forgot the failures
}

// A lone attempt (a check that may wait long on the cloud) never waits and
// keeps no sign-in waiting: one at a time per key, refused while the attempts
// in flight could lock the key or a lock runs; its failure counts.
TEST(LoginFailureMapTest, ALoneAttemptRunsAloneAndHoldsNoSignIn) {
    MonoTime t = MonoTime{} + std::chrono::hours(1000);
    LoginFailureMap map([&] { return t; });
    constexpr auto kNoWait = std::chrono::milliseconds(0);
    std::optional<LoginFailureMap::Attempt> lone;
    {
        auto reserved = map.reserve_lone("k");
        ASSERT_TRUE(reserved);
        lone.emplace(std::move(*reserved));
    }
    auto second = map.reserve_lone("k");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), 1);
    EXPECT_TRUE(map.reserve_lone("other"));
    // Five sign-ins go at once while it runs.
    std::vector<LoginFailureMap::Attempt> flying;
    for (int i = 0; i < 5; ++i) {
        auto a = map.reserve("k", kNoWait);
        ASSERT_TRUE(a) << i;
        flying.push_back(std::move(*a));
    }
    // Once it is over, the sign-ins in flight could lock the key: no lone
    // attempt until their outcome.
    lone.reset();
    EXPECT_EQ(map.reserve_lone("k").error(), 1);
    flying.clear();
    EXPECT_FALSE(map.entry("k"));

    // Its failures count: four and a lone one lock the key.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(map.reserve("k", kNoWait)->failed(0));
    auto last = map.reserve_lone("k");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->failed(0));
    EXPECT_EQ(map.reserve_lone("k").error(), 31);
}

}  // namespace
}  // namespace tarveno

/*
 * Checks the positions that order the sync journal and the pull cursor stored for a commerce. A
 * position is a time, optionally followed by a bar and a record id. The table-driven tests parse
 * texts into positions and check how two of them compare, whether one moves a cursor forward and
 * whether one may come next in a page. The PullCursor tests then apply the forward rule to a
 * database, where a cursor that is behind or unreadable must leave the stored one as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/db.hpp"
#include "core/sync/cursor.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using sync::JournalPosition;

// The text is cut at its first bar only: "T|a|b" gives time "T" and id "a|b". Formatting must give
// back the exact text, so a time alone gets no trailing bar.
TEST(JournalPositionText, ParseAndFormat) {
    struct Case {
        const char* name;
        const char* text;
        JournalPosition position;
    };
    const Case cases[] = {
        {"time and id", "2026-01-01T00:00:01+00:00|SYN-1", {"2026-01-01T00:00:01+00:00", "SYN-1"}},
        {"time alone", "2026-01-01T00:00:01Z", {"2026-01-01T00:00:01Z", ""}},
        {"the journal's start", "1970-01-01T00:00:00Z", {"1970-01-01T00:00:00Z", ""}},
        {"a bar in the id stays in it", "T|a|b", {"T", "a|b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalPosition p = sync::parse_position(c.text);
        EXPECT_EQ(p.time, c.position.time);
        EXPECT_EQ(p.id, c.position.id);
        EXPECT_EQ(sync::format_position(p), c.text);
    }
}

TEST(JournalPositionOrder, InstantsThenIds) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        // No value when either time can't be read, which is different from 0 for equal positions.
        std::optional<int> order;  // compare_positions(a, b)
        bool forward;              // moves_forward(a, b)
    };
    // Times compare as instants, not as text: 01:00 at +01:00 is 00:00Z, so SYN-1 against SYN-2
    // decides. In the fractions case, .000001 is one microsecond and .00001 is ten, so the first
    // is earlier.
    const Case cases[] = {
        {"later time", "2026-01-01T00:00:01+00:00|SYN-9", "2026-01-01T00:00:02+00:00|SYN-0", -1, true},
        {"same instant written two ways, then ids", "2026-01-01T01:00:00+01:00|SYN-1",
         "2026-01-01T00:00:00Z|SYN-2", -1, true},
        {"ids byte by byte", "2026-01-01T00:00:01Z|SYN-b", "2026-01-01T00:00:01Z|SYN-B", 1, false},
        {"same position", "2026-01-01T00:00:01Z|SYN-1", "2026-01-01T00:00:01.000+00:00|SYN-1", 0, false},
        {"fractions count", "2026-01-01T00:00:01.000001Z|A", "2026-01-01T00:00:01.00001Z|A", -1, true},
        {"a time alone is before its records", "2026-01-01T00:00:01Z", "2026-01-01T00:00:01Z|SYN-1", -1, true},
        {"earlier time", "2026-01-01T00:00:02Z|A", "2026-01-01T00:00:01Z|Z", 1, false},
        {"unreadable stored text is behind anything", "c-1", "2026-01-01T00:00:01Z|A", std::nullopt, true},
        {"unreadable candidate never replaces", "2026-01-01T00:00:01Z|A", "c-2", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync::compare_positions(sync::parse_position(c.a), sync::parse_position(c.b)), c.order);
        // moves_forward takes the stored text first and the candidate second. The order alone
        // can't settle it: both unreadable cases have no order, yet only the one with unreadable
        // stored text moves forward.
        EXPECT_EQ(sync::moves_forward(c.a, c.b), c.forward);
    }
}

// A record of a page follows the one before it; one placed at its time alone
// (no id to be ordered by) follows any record of its time.
TEST(JournalPositionOrder, WhatMayFollowInAPage) {
    struct Case {
        const char* name;
        const char* previous;
        const char* here;
        bool follows;
    };
    // This rule is looser than the cursor's. A time alone sorts before SYN-9 of the same time, yet
    // it may follow it here, and two equal times alone may follow each other. An unreadable time
    // is accepted too.
    const Case cases[] = {
        {"a later id", "2026-01-01T00:00:01Z|SYN-1", "2026-01-01T00:00:01Z|SYN-2", true},
        {"the same record", "2026-01-01T00:00:01Z|SYN-1", "2026-01-01T00:00:01Z|SYN-1", false},
        {"an earlier time", "2026-01-01T00:00:02Z|SYN-1", "2026-01-01T00:00:01Z|SYN-9", false},
        {"a time alone after a record of its time", "2026-01-01T00:00:01Z|SYN-9", "2026-01-01T00:00:01Z",
         true},
        {"a time alone after another", "2026-01-01T00:00:01Z", "2026-01-01T00:00:01.000Z", true},
        {"a time alone, earlier", "2026-01-01T00:00:02Z|SYN-1", "2026-01-01T00:00:01Z", false},
        {"a record after a time alone of its time", "2026-01-01T00:00:01Z", "2026-01-01T00:00:01Z|SYN-1",
         true},
        {"a time that cannot be read", "2026-01-01T00:00:02Z|SYN-1", "|SYN-0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync::may_follow(sync::parse_position(c.previous), sync::parse_position(c.here)),
                  c.follows);
    }
}

// GoogleTest builds a new fixture object for each test, so no cursor carries over from one test to
// the next.
class PullCursor : public ::testing::Test {
  protected:
    testing::TestDb db;
    db::Connection& conn() { return db.conn(); }
    std::string stored(const char* commerce) { return sync::read_pull_cursor(conn(), commerce).value(); }
};

TEST_F(PullCursor, ReadGivesTheJournalStartOrTheError) {
    EXPECT_EQ(stored("C1"), sync::kJournalStart);
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO web_cursor (commerce_id, cursor) VALUES ('C1', '')"));
    EXPECT_EQ(stored("C1"), sync::kJournalStart);
    // With the table renamed the read itself fails. That must come back as an error, since taking
    // it for the journal's start would send the pull back to the beginning.
    ASSERT_TRUE(conn().exec("ALTER TABLE web_cursor RENAME TO web_cursor_away"));
    auto unreadable = sync::read_pull_cursor(conn(), "C1");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is(ErrorKind::Database)) << fmt_core_error(unreadable.error());
}

TEST_F(PullCursor, AdvanceNeverMovesBack) {
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:02Z|SYN-2"));
    // Three candidates that must not replace SYN-2: an earlier time despite its greater id, the
    // same time with a smaller id, and an unreadable text. Each call still succeeds, because
    // keeping the stored cursor is not a failure.
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:01Z|SYN-9"));
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:02Z|SYN-1"));
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "illisible"));
    EXPECT_EQ(stored("C1"), "2026-01-01T00:00:02Z|SYN-2");
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:02Z|SYN-3"));
    EXPECT_EQ(stored("C1"), "2026-01-01T00:00:02Z|SYN-3");
    EXPECT_EQ(stored("C2"), sync::kJournalStart);
    // The advance leaves no transaction open behind it, also when it keeps
    // the stored cursor.
    EXPECT_TRUE(conn().exec("BEGIN IMMEDIATE; ROLLBACK;"));
}

TEST_F(PullCursor, AFailedWriteIsAnErrorAndLeavesTheCursor) {
    // This first advance must come before the trigger: it stores the row that the next advance has
    // to update, and the trigger fires only on updates.
    ASSERT_TRUE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:01Z|SYN-1"));
    ASSERT_TRUE(conn().exec("CREATE TEMP TRIGGER no_cursor BEFORE UPDATE ON web_cursor "
                            "BEGIN SELECT RAISE(ABORT, 'disque plein'); END;"));
    EXPECT_FALSE(sync::advance_pull_cursor(conn(), "C1", "2026-01-01T00:00:02Z|SYN-2"));
    EXPECT_EQ(stored("C1"), "2026-01-01T00:00:01Z|SYN-1");
    // SQLite refuses BEGIN inside an open transaction, so this succeeds only if the failed advance
    // ended its own.
    EXPECT_TRUE(conn().exec("BEGIN IMMEDIATE; ROLLBACK;"));
}

}  // namespace
}  // namespace tarveno

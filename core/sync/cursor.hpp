// core/sync/cursor.hpp
// The pull cursor: a position in the cloud journal, written "time|id" (a
// reception time, then the record's id) or a time alone, and the commerce's
// stored cursor, read and moved forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// The journal's start: where a commerce that never pulled begins.
inline constexpr std::string_view kJournalStart = "1970-01-01T00:00:00Z";

// A journal position; an empty id stands for a time alone, which keeps the
// records of that very time ahead of it.
struct JournalPosition {
    std::string time;
    std::string id;
};

// Splits the text at its first "|"; a text without one is a time alone.
JournalPosition parse_position(std::string_view text);
// "time|id", or the time alone when the id is empty.
std::string format_position(const JournalPosition& position);

// -1, 0 or 1: times compared as instants, then ids byte by byte. Nothing
// when one of the two times cannot be read.
std::optional<int> compare_positions(const JournalPosition& a, const JournalPosition& b);

// Whether a record at `here` may follow one at `previous` in a page of the
// journal: after it, or no earlier than it for a record placed at its time
// alone (one without an id to be ordered by). True when a time cannot be read.
bool may_follow(const JournalPosition& previous, const JournalPosition& here);

// Whether `candidate` lies after `stored`. A stored text whose time cannot be
// read (not a position of ours) is behind any position; a candidate whose
// time cannot be read never replaces a readable one.
bool moves_forward(std::string_view stored, std::string_view candidate);

// The commerce's stored cursor; the journal's start when none (or an empty
// one) is stored. A cursor that cannot be read is an error, never the
// journal's start: a pull from there would fetch the whole journal again.
[[nodiscard]] Result<std::string> read_pull_cursor(db::Connection& conn, std::string_view commerce_id);

// Attempts at moving the cursor before the caller gives up.
inline constexpr int kCursorAttempts = 3;

// Stores `cursor` as the commerce's pull cursor unless the stored one is
// already at or after it: the cursor never moves back. The read and the
// write run in one write transaction; a failed one is tried again, at most
// kCursorAttempts times in all. Not to be called inside a transaction of the
// caller's (the comparison must see what the writer lock protects).
[[nodiscard]] Status advance_pull_cursor(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view cursor);

}  // namespace tarveno::sync

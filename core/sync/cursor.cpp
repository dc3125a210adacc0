/*
 * Splits, orders and stores positions in a journal, so that a pull can resume from the stored one.
 * compare_positions orders two positions, and may_follow and moves_forward turn that order, or its
 * absence, into a yes or no. advance_once relies on moves_forward to decide whether the web_cursor
 * row is written, and advance_pull_cursor repeats it on failure.
 */
#include "core/sync/cursor.hpp"

#include "core/base/dates.hpp"

namespace tarveno::sync {

JournalPosition parse_position(std::string_view text) {
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

std::string format_position(const JournalPosition& position) {
    if (position.id.empty()) return position.time;
    return position.time + "|" + position.id;
}

std::optional<int> compare_positions(const JournalPosition& a, const JournalPosition& b) {
    auto ta = parse_time(a.time);
    auto tb = parse_time(b.time);
    if (!ta || !tb) return std::nullopt;
    if (*ta != *tb) return *ta < *tb ? -1 : 1;
    // An empty id sorts before any other, so a time alone comes before the records of that time.
    // Only the sign of compare is defined, hence the reduction to -1, 0 or 1.
    int c = a.id.compare(b.id);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool may_follow(const JournalPosition& previous, const JournalPosition& here) {
    if (here.id.empty()) {
        // The previous id is dropped: after "T|b", a record at "T" compares as 0 and passes, where
        // keeping the id would give 1 and refuse it.
        auto order = compare_positions({previous.time, {}}, here);
        return !order || *order <= 0;
    }
    auto order = compare_positions(previous, here);
    return !order || *order < 0;
}

bool moves_forward(std::string_view stored, std::string_view candidate) {
    JournalPosition from = parse_position(stored);
    if (!parse_time(from.time)) return true;
    auto order = compare_positions(from, parse_position(candidate));
    return order && *order < 0;
}

Result<std::string> read_pull_cursor(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto stored,
                  db::query_text(conn, "SELECT cursor FROM web_cursor WHERE commerce_id=?1", commerce_id));
    if (!stored || stored->empty()) return std::string(kJournalStart);
    return std::move(*stored);
}

namespace {

// One attempt: read, compare and write in one transaction.
Status advance_once(db::Connection& conn, std::string_view commerce_id, std::string_view cursor) {
    TV_TRY_ASSIGN(auto txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(auto stored,
                  db::query_text(conn, "SELECT cursor FROM web_cursor WHERE commerce_id=?1", commerce_id));
    std::string current = stored.value_or(std::string());
    // Another runner may have gone further meanwhile.
    if (!current.empty() && !moves_forward(current, cursor)) return {};
    TV_TRY(db::execute(conn,
                       "INSERT INTO web_cursor (commerce_id, cursor) VALUES (?1, ?2) "
                       "ON CONFLICT(commerce_id) DO UPDATE SET cursor = excluded.cursor",
                       commerce_id, cursor));
    return txn.commit();
}

}  // namespace

Status advance_pull_cursor(db::Connection& conn, std::string_view commerce_id, std::string_view cursor) {
    Status last = fail(CoreError::internal("curseur non écrit"));
    for (int attempt = 0; attempt < kCursorAttempts; ++attempt) {
        last = advance_once(conn, commerce_id, cursor);
        // Success also covers a stored cursor left alone because it was already as far.
        if (last) return {};
    }
    return last;
}

}  // namespace tarveno::sync

#include "core/sync/write_clock.hpp"

#include <chrono>
#include <cstdint>

namespace tarveno::sync {

namespace {

// The clock is kept in nanoseconds since 1970: the next stamp is taken and
// remembered in one statement. A newest stamp further ahead of the clock
// than the lead (?2) is no longer followed: the clock starts again from its
// reading.
constexpr std::string_view kTakeSql =
    "UPDATE write_clock SET newest = CASE WHEN newest <= ?1 + ?2 THEN max(newest + 1, ?1) ELSE ?1 END "
    "WHERE id = 1 RETURNING newest";
constexpr std::string_view kSeedSql = "INSERT OR IGNORE INTO write_clock (id, newest) VALUES (1, ?1)";
constexpr std::string_view kNoteSql = "UPDATE write_clock SET newest = max(newest, ?1) WHERE id = 1";

int64_t nanoseconds_of(TimePoint t) {
    return t.time_since_epoch().count();
}

int64_t lead_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(kStampLead).count();
}

// The clock's next stamp, followed and remembered.
Result<int64_t> take_from_clock(db::Connection& conn, int64_t wanted) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        db::Stmt st = conn.prepare(kTakeSql);
        st.bind(1, wanted).bind(2, lead_nanoseconds());
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) return st.i64(0);
        // No clock row yet: the first stamp is the clock.
        TV_TRY(db::execute(conn, kSeedSql, wanted - 1));
    }
    return fail(CoreError::internal("horloge des écritures illisible"));
}

Status note(db::Connection& conn, TimePoint at) {
    TV_TRY(db::execute(conn, kSeedSql, nanoseconds_of(at)));
    return db::execute(conn, kNoteSql, nanoseconds_of(at));
}

}  // namespace

Result<Stamp> write_stamp(db::Connection& conn, std::string_view now, const std::optional<Stamp>& after) {
    db::Connection::TransactionMemo& memo = conn.stamp_memo();
    const bool in_write = conn.in_transaction() && conn.write_serial() != 0;
    const bool taken_before = in_write && memo.serial == conn.write_serial();
    const std::optional<TimePoint> clock = parse_time(now);
    Stamp stamp;
    if (taken_before) {
        stamp = Stamp(memo.text);
    } else if (!clock) {
        // A time that cannot be read is not a clock reading: it is kept as given.
        stamp = Stamp(now);
    } else {
        const int64_t wanted = nanoseconds_of(*clock);
        TV_TRY_ASSIGN(const int64_t taken, take_from_clock(conn, wanted));
        stamp = taken == wanted ? Stamp(now) : Stamp(format_rfc3339(TimePoint(std::chrono::nanoseconds(taken))));
    }
    if (after && !after->empty()) {
        // Read over every date RFC 3339 can write: a value dated past what
        // a time point holds (by a clock gone wrong, or forged) is replaced
        // by a write stamped after it, never refused for its date.
        const std::optional<WideTime> replaced = after->time();
        const std::optional<WideTime> current = stamp.time();
        if (!replaced || *replaced >= WideTime::last()) {
            return fail(CoreError::validation("Écriture impossible : la valeur qu'elle remplace est datée « " +
                                              after->text() +
                                              " », au-delà de la dernière date qu'une écriture peut porter."));
        }
        // A value written earlier in the same transaction carries its stamp:
        // written again, it is replaced by a later stamp, so that the second
        // write is the newer one whatever the two records' ids.
        const bool lift = !current || *replaced >= *current;
        if (lift) {
            const WideTime next = replaced->plus(std::chrono::nanoseconds(1));
            stamp = Stamp(format_rfc3339(next));
            // The clock follows it only within its lead (a time point then).
            if (clock && next <= WideTime(*clock + kStampLead)) TV_TRY(note(conn, *next.time_point()));
        }
    }
    if (in_write) {
        memo.serial = conn.write_serial();
        memo.text = stamp.text();
    }
    return stamp;
}

Status note_applied_stamp(db::Connection& conn, TimePoint at) {
    if (at > now_utc() + kStampLead) return {};
    // A stamp taken earlier in this transaction is taken again after it.
    conn.stamp_memo().serial = 0;
    return note(conn, at);
}

}  // namespace tarveno::sync

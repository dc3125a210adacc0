#include "core/sync/write_clock.hpp"

#include <chrono>
#include <cstdint>

#include "core/sync/entity_types.hpp"

namespace tarveno::sync {

namespace {

// The clock is kept in nanoseconds since 1970: the next stamp is taken and
// remembered in one statement. The clock's reading (?1) is taken when it is
// one (a time point) and lies less than the reach (?3) past the newest
// reception known (`received`); otherwise the stamp follows the newest one.
// A newest stamp further ahead of the clock than the lead (?2) is no longer
// followed: the clock starts again from its reading. In nanoseconds the
// differences stay within 64 bits: every time kept lies after 1970 and
// before 2262.
constexpr std::string_view kTakeSql =
    "UPDATE write_clock SET newest = CASE "
    "WHEN ?1 IS NULL OR (received IS NOT NULL AND ?1 - received >= ?3) THEN newest + 1 "
    "WHEN newest <= ?1 + ?2 THEN max(newest + 1, ?1) ELSE ?1 END "
    "WHERE id = 1 RETURNING newest";
constexpr std::string_view kSeedSql = "INSERT OR IGNORE INTO write_clock (id, newest) VALUES (1, ?1)";
constexpr std::string_view kNoteSql = "UPDATE write_clock SET newest = max(newest, ?1) WHERE id = 1";
constexpr std::string_view kNoteReceivedSql =
    "UPDATE write_clock SET received = max(COALESCE(received, ?1), ?1) WHERE id = 1";

int64_t nanoseconds_of(TimePoint t) {
    return t.time_since_epoch().count();
}

int64_t lead_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(kStampLead).count();
}

int64_t reach_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(kStampReach).count();
}

// The last instant that a time point holds, and so the last stamp that every
// installation takes by itself.
const WideTime& last_time_point() {
    static const WideTime last(*parse_time("2261-12-31T23:59:59.999999999Z"));
    return last;
}

// The clock's next stamp, followed and remembered; `wanted` is the clock's
// reading, none when it reads no time point.
Result<int64_t> take_from_clock(db::Connection& conn, std::optional<int64_t> wanted) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        db::Stmt st = conn.prepare(kTakeSql);
        if (wanted) st.bind(1, *wanted);
        st.bind(2, lead_nanoseconds()).bind(3, reach_nanoseconds());
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) return st.i64(0);
        // No clock row yet: the first stamp is the clock (1970 without one).
        TV_TRY(db::execute(conn, kSeedSql, wanted.value_or(0) - 1));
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
    } else {
        // A clock that reads past 2261, or no time, gives no stamp: the write
        // follows the newest stamp instead, which every peer takes.
        std::optional<int64_t> wanted;
        if (clock) wanted = nanoseconds_of(*clock);
        TV_TRY_ASSIGN(const int64_t taken, take_from_clock(conn, wanted));
        stamp = wanted && taken == *wanted ? Stamp(now)
                                           : Stamp(format_rfc3339(TimePoint(std::chrono::nanoseconds(taken))));
    }
    // A value whose date is no time ranks nowhere (no such rank is kept):
    // there is nothing to stamp after.
    const std::optional<WideTime> replaced = after && !after->empty() ? after->time() : std::nullopt;
    if (replaced) {
        // Every value known here ranks within reach of a reception, long
        // before the last instant a time point holds; one that does not was
        // kept by no rule of this version, and a write stamped after it
        // would be refused by every peer.
        if (*replaced >= last_time_point()) {
            return fail(CoreError::validation("Écriture impossible : la valeur qu'elle remplace est datée « " +
                                              after->text() +
                                              " », au-delà de la dernière date qu'une écriture peut porter."));
        }
        // A value written earlier in the same transaction carries its stamp:
        // written again, it is replaced by a later stamp, so that the second
        // write is the newer one whatever the two records' ids.
        const std::optional<WideTime> current = stamp.time();
        if (!current || *replaced >= *current) {
            const WideTime next = replaced->plus(std::chrono::nanoseconds(1));
            stamp = Stamp(format_rfc3339(next));
            // The clock follows it only within its lead.
            if (clock && next <= WideTime(*clock + kStampLead)) TV_TRY(note(conn, *next.time_point()));
        }
    }
    if (in_write) {
        memo.serial = conn.write_serial();
        memo.text = stamp.text();
    }
    return stamp;
}

Status note_applied_stamp(db::Connection& conn, std::optional<TimePoint> at, std::optional<TimePoint> received) {
    // A stamp taken earlier in this transaction is taken again after it.
    conn.stamp_memo().serial = 0;
    // The clock's row is there from the migration that made the table on.
    if (received) TV_TRY(db::execute(conn, kNoteReceivedSql, nanoseconds_of(*received)));
    if (!at || *at > now_utc() + kStampLead) return {};
    return note(conn, *at);
}

bool read_at_reception(std::string_view entity_type, const WideTime& stamp, const WideTime& received) {
    if (!within_reach(stamp, received)) return true;
    const EntityType* type = find_entity_type(entity_type);
    const bool guarded = type != nullptr && type->far_ahead_guard;
    return !guarded && !stamp.time_point();
}

}  // namespace tarveno::sync

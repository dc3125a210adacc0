#include "core/sync/write_clock.hpp"

#include <optional>

namespace tarveno::sync {

namespace {

// The clock is kept in nanoseconds since 1970: the next stamp is taken and
// remembered in one statement.
constexpr std::string_view kTakeSql =
    "UPDATE write_clock SET newest = max(newest + 1, ?1) WHERE id = 1 RETURNING newest";
constexpr std::string_view kSeedSql = "INSERT OR IGNORE INTO write_clock (id, newest) VALUES (1, ?1)";
constexpr std::string_view kNoteSql = "UPDATE write_clock SET newest = max(newest, ?1) WHERE id = 1";

int64_t nanoseconds_of(TimePoint t) {
    return t.time_since_epoch().count();
}

}  // namespace

Result<std::string> write_stamp(db::Connection& conn, std::string_view now) {
    db::Connection::TransactionMemo& memo = conn.stamp_memo();
    const bool in_write = conn.in_transaction() && conn.write_serial() != 0;
    if (in_write && memo.serial == conn.write_serial()) return memo.text;
    const std::optional<TimePoint> clock = parse_time(now);
    // A time that cannot be read is not a clock reading: it is kept as given.
    if (!clock) return std::string(now);
    const int64_t wanted = nanoseconds_of(*clock);
    std::optional<int64_t> taken;
    for (int attempt = 0; attempt < 2 && !taken; ++attempt) {
        db::Stmt st = conn.prepare(kTakeSql);
        st.bind(1, wanted);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            taken = st.i64(0);
            break;
        }
        // No clock row yet: the first stamp is the clock.
        TV_TRY(db::execute(conn, kSeedSql, wanted - 1));
    }
    if (!taken) return fail(CoreError::internal("horloge des écritures illisible"));
    std::string stamp = *taken == wanted ? std::string(now) : format_rfc3339(TimePoint(std::chrono::nanoseconds(*taken)));
    if (in_write) {
        memo.serial = conn.write_serial();
        memo.text = stamp;
    }
    return stamp;
}

Status note_applied_stamp(db::Connection& conn, TimePoint at) {
    // A stamp taken earlier in this transaction is taken again after it.
    conn.stamp_memo().serial = 0;
    TV_TRY(db::execute(conn, kSeedSql, nanoseconds_of(at)));
    return db::execute(conn, kNoteSql, nanoseconds_of(at));
}

}  // namespace tarveno::sync

#include "server/cloud/apply_batch.hpp"

#include <mutex>

#include "core/base/crash_point.hpp"
#include "core/base/dates.hpp"
#include "core/sync/apply/engine.hpp"
#include "server/cloud/link.hpp"

namespace tarveno {

namespace {

// True when the journal position `candidate` ("time|id") lies after
// `stored`: times compared as instants, then ids byte by byte. A stored text
// that is not a position of ours (the default start, a time alone) is behind
// any real position; a candidate whose time cannot be read never replaces a
// readable one.
bool moves_forward(std::string_view stored, std::string_view candidate) {
    auto split = [](std::string_view c) {
        auto bar = c.find('|');
        if (bar == std::string_view::npos) return std::pair{c, std::string_view{}};
        return std::pair{c.substr(0, bar), c.substr(bar + 1)};
    };
    auto [st, sid] = split(stored);
    auto [ct, cid] = split(candidate);
    auto stime = parse_time(st);
    auto ctime = parse_time(ct);
    if (!stime) return true;
    if (!ctime) return false;
    if (*ctime != *stime) return *ctime > *stime;
    return cid > sid;
}

}  // namespace

Status advance_web_cursor(db::Connection& conn, std::string_view commerce_id, std::string_view cursor) {
    std::unique_lock<std::mutex> lock(db::writer_lock());
    Status last = fail(CoreError::internal("curseur non écrit"));
    for (int attempt = 0; attempt < kCursorAttempts; ++attempt) {
        TV_TRY_ASSIGN(auto stored, db::query_text(conn, "SELECT cursor FROM web_cursor WHERE commerce_id=?1",
                                                  commerce_id));
        std::string current = stored.value_or(std::string());
        // Another runner may have gone further meanwhile: the cursor never
        // moves back.
        if (!current.empty() && !moves_forward(current, cursor)) return {};
        last = db::execute(conn,
                           "INSERT INTO web_cursor (commerce_id, cursor) VALUES (?1, ?2) "
                           "ON CONFLICT(commerce_id) DO UPDATE SET cursor = excluded.cursor",
                           commerce_id, cursor);
        if (last) return {};
    }
    return last;
}

std::expected<void, std::string> apply_batch_and_advance_cursor(DbPool& pool, std::string_view commerce_id,
                                                                const std::vector<sync::PendingOp>& ops,
                                                                const std::optional<std::string>& next_cursor) {
    ConnLease lease = pool.acquire_connection();
    auto applied = sync::apply::apply_remote_batch(*lease, ops);
    if (!applied) return std::unexpected(fmt_core_error(applied.error()));
    crash_point("sync.before_cursor");
    if (next_cursor) {
        // The page is applied; a cursor that cannot be stored makes the next
        // pull fetch it again (harmless, each record applies once), but after
        // a few attempts the cycle stops rather than loop on the same page.
        if (auto moved = advance_web_cursor(*lease, commerce_id, *next_cursor); !moved)
            return std::unexpected("curseur de synchronisation non enregistré : " + fmt_core_error(moved.error()));
    }
    return {};
}

}  // namespace tarveno

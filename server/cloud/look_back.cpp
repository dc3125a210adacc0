#include "server/cloud/look_back.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/base/dates.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/cursor.hpp"
#include "server/cloud/apply_batch.hpp"
#include "server/cloud/link.hpp"

namespace tarveno {

namespace {

std::atomic<bool> g_look_back{true};
std::atomic<bool> g_look_back_count{true};

// Where a cycle's look-back starts: the stored cursor's time less the
// look-back, as a time alone. A cloud that stamps a record when its
// transaction starts shows it only at the commit, possibly after records
// stamped later were pulled; such a record lies behind the cursor, within
// the look-back. Nothing for the journal's start, a cursor whose time cannot
// be read, or the look-back switched off.
std::optional<std::string> look_back_start(std::string_view stored) {
    if (stored == sync::kJournalStart || !g_look_back.load()) return std::nullopt;
    sync::JournalPosition position = sync::parse_position(stored);
    auto time = parse_time(position.time);
    if (!time) return std::nullopt;
    return format_rfc3339(*time - kPullLookBack);
}

}  // namespace

// What this process knows of a commerce's window: the records of the journal
// (reception time and id) that it has seen and that are settled in the
// database, behind the cursor it last read. The journal only grows, so when
// the cloud counts as many records in the window as are known here, none is
// missing and the ids need not be asked for. Lost with the process (the next
// cycle asks for the ids once); dropped when the file or the stored cursor is
// not the one it was kept with (a restored database, another writer).
struct WindowMemory {
    // Records beyond this many are not kept; the next look-back asks for ids.
    static constexpr size_t kMaxKnown = 100'000;
    uint64_t file = 0;   // the file it goes with (FileGate::file_number)
    std::string cursor;  // the stored cursor it goes with; empty: nothing known
    std::set<std::pair<TimePoint, std::string>> known;
    bool overflowed = false;

    void forget() {
        cursor.clear();
        known.clear();
        overflowed = false;
    }
    void add(const std::optional<std::string>& received_at, const std::string& id) {
        if (overflowed) return;
        auto time = parse_time(received_at.value_or(""));
        if (!time) return;  // a record without a time is in no window
        known.emplace(*time, id);
        if (known.size() > kMaxKnown) {
            known.clear();
            overflowed = true;
        }
    }
    // Forgets the records received at or before `time`: no later window holds them.
    void drop_until(TimePoint time) {
        known.erase(known.begin(), known.lower_bound({time, std::string(1, '\xff')}));
    }
    // The known records of the window after the time `after` and before the
    // position `cursor` (window_filter's bounds).
    uint64_t count_between(TimePoint after, const sync::JournalPosition& cursor_position) const {
        auto time = parse_time(cursor_position.time);
        if (!time) return 0;
        uint64_t n = 0;
        for (auto it = known.upper_bound({after, std::string(1, '\xff')}); it != known.end(); ++it) {
            if (it->first > *time) break;
            if (it->first == *time && !cursor_position.id.empty() && it->second >= cursor_position.id) break;
            if (it->first > after) ++n;
        }
        return n;
    }
};

namespace {

std::mutex g_windows_lock;
std::unordered_map<std::string, std::shared_ptr<WindowMemory>> g_windows;

// The memory of one commerce of one database; used only by the cycle that
// holds the commerce's turn.
std::shared_ptr<WindowMemory> window_memory(const DbPool& pool, std::string_view commerce_id) {
    std::string key = pool_commerce_key(pool, commerce_id);
    std::lock_guard guard(g_windows_lock);
    auto& slot = g_windows[key];
    if (!slot) slot = std::make_shared<WindowMemory>();
    return slot;
}

// A stamp's position in the journal: a record whose id is no text is placed
// at its time alone (PulledPage::position).
sync::JournalPosition stamp_position(const JournalStamp& s) {
    return {s.server_received_at.value_or(""), s.id_read ? s.id : std::string()};
}

// A page of the look-back must list the commerce's window in order: each
// record after the one before it (after `after` for the first,
// sync::may_follow) and before the cursor.
std::optional<std::string> check_stamps(const std::string& after, const std::string& cursor,
                                        const std::vector<JournalStamp>& stamps) {
    sync::JournalPosition previous = sync::parse_position(after);
    const sync::JournalPosition end = sync::parse_position(cursor);
    for (const auto& s : stamps) {
        sync::JournalPosition here = stamp_position(s);
        if (!sync::may_follow(previous, here))
            return "journal illisible : enregistrement " + s.id + " hors d'ordre (après " +
                   sync::format_position(previous) + ")";
        // A cursor that is a time alone keeps the records of that very time.
        if (auto order = sync::compare_positions(here, end); order && (*order > 0 || (*order == 0 && !end.id.empty())))
            return "journal illisible : enregistrement " + s.id + " après le curseur (" + cursor + ")";
        previous = std::move(here);
    }
    return std::nullopt;
}

// The ids of a look-back page that this database has not settled (applied,
// set aside or held), in page order. A record whose id is no text cannot be
// asked for by id: the pull after the cursor sets it aside.
Result<std::vector<std::string>> unsettled_ids(DbPool& pool, const std::vector<JournalStamp>& stamps) {
    ConnLease lease = pool.acquire_connection();
    std::vector<std::string> missing;
    for (const auto& s : stamps) {
        if (!s.id_read) continue;
        TV_TRY_ASSIGN(bool settled, sync::apply::was_applied_or_held(*lease, s.id));
        if (!settled) missing.push_back(s.id);
    }
    return missing;
}

// Records fetched by id: each one asked for and of the commerce, put in the
// journal's order (reception time, then id) across the requests.
std::expected<std::vector<PendingOp>, std::string> order_fetched(std::string_view commerce_id,
                                                                const std::vector<std::string>& asked,
                                                                PulledPage fetched) {
    std::set<std::string> wanted(asked.begin(), asked.end());
    struct Fetched {
        std::optional<TimePoint> time;
        PendingOp op;
    };
    std::vector<Fetched> rows;
    for (size_t i = 0; i < fetched.ops.size(); ++i) {
        PendingOp& op = fetched.ops[i];
        if (op.commerce_id != commerce_id)
            return std::unexpected("journal illisible : l'enregistrement " + op.id + " appartient à un autre commerce (" +
                                   op.commerce_id + ")");
        if (wanted.erase(op.id) == 0)
            return std::unexpected("journal illisible : enregistrement " + op.id + " non demandé");
        rows.push_back({parse_time(fetched.received_at[i].value_or("")), std::move(op)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Fetched& a, const Fetched& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.op.id < b.op.id;
    });
    std::vector<PendingOp> ops;
    ops.reserve(rows.size());
    for (auto& r : rows) ops.push_back(std::move(r.op));
    return ops;
}

// Fetches whole the records of the given ids (in the journal's order, as a
// look-back page lists them) and applies them, as many at a time as the
// pacer asks for: each part put in the journal's order and applied before
// the next is fetched. The cursor does not move.
SyncCycleOutcome fetch_and_apply(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                 std::string_view access_token, const std::vector<std::string>& ids,
                                 PullPacer& pacer, SyncCycleReport& report) {
    size_t next = 0;
    while (next < ids.size()) {
        if (auto cut = sync_interrupted(pool, report)) return std::unexpected(*cut);
        const size_t take = std::min<size_t>(pacer.records(), ids.size() - next);
        const std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(next),
                                            ids.begin() + static_cast<std::ptrdiff_t>(next + take));
        auto fetched = fetch_operations(client, access_token, commerce_id, part, pacer.read_limit());
        if (!fetched) return std::unexpected(fetched.error());
        if (fetched->cloud_failed) {
            if (!pacer.after_failure()) return std::unexpected(fetched->failure);
            continue;
        }
        if (fetched->over_limit && fetched->timed_out && fetched->ops.empty()) {
            if (!pacer.after_failure()) return std::unexpected(fetched->failure);
            continue;
        }
        if (fetched->over_limit) {
            // The same ids again, as many as the records read whole before
            // the limit (their order across requests is not settled yet).
            if (!pacer.after_cut(fetched->ops.size(), fetched->bytes))
                return std::unexpected(record_too_large_text(part.front(), pacer.read_limit()));
            continue;
        }
        const size_t bytes = fetched->bytes;
        auto ops = order_fetched(commerce_id, part, std::move(*fetched));
        if (!ops) return std::unexpected(ops.error());
        if (!ops->empty()) {
            auto applied = apply_batch_and_advance_cursor(pool, commerce_id, *ops, std::nullopt);
            if (!applied) {
                report.apply_failed = true;
                return std::unexpected(applied.error());
            }
            report.pulled += ops->size();
            report.caught_up += ops->size();
        }
        pacer.after_page(take, bytes);
        next += take;
    }
    return {};
}

// The look-back: asks for the ids and reception times of the records of the
// window before the cursor, page by page, and fetches whole only those that
// this database has not settled; they are applied in the journal's order.
// The cursor does not move (every record of the window lies behind it).
SyncCycleOutcome catch_up_window(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                 std::string_view access_token, std::string after, const std::string& cursor,
                                 WindowMemory& memory, PullPacer& pacer, SyncCycleReport& report) {
    while (true) {
        if (auto cut = sync_interrupted(pool, report)) return std::unexpected(*cut);
        auto stamps = pull_stamps(client, access_token, commerce_id, after, cursor,
                                  static_cast<uint32_t>(kSyncPageSize));
        if (!stamps) return std::unexpected(stamps.error());
        if (stamps->empty()) return {};
        if (auto refusal = check_stamps(after, cursor, *stamps)) return std::unexpected(*refusal);
        auto missing = unsettled_ids(pool, *stamps);
        if (!missing)
            return std::unexpected("lecture des opérations appliquées : " + fmt_core_error(missing.error()));
        if (auto fetched = fetch_and_apply(pool, client, commerce_id, access_token, *missing, pacer, report);
            !fetched)
            return fetched;
        // Known from now on: the records settled before, and those just
        // applied. An id that the fetch did not bring stays unknown, so the
        // next count differs and asks again.
        std::set<std::string> still_missing(missing->begin(), missing->end());
        {
            ConnLease lease = pool.acquire_connection();
            for (const auto& id : *missing) {
                auto settled = sync::apply::was_applied_or_held(*lease, id);
                if (settled && *settled) still_missing.erase(id);
            }
        }
        for (const auto& s : *stamps) {
            if (!s.id_read || !still_missing.contains(s.id))
                memory.add(s.server_received_at, stamp_position(s).id);
        }
        if (stamps->size() < kSyncPageSize) return {};
        std::string next = sync::format_position(stamp_position(stamps->back()));
        if (next == after)
            return std::unexpected("curseur de synchronisation immobile après une page pleine (" + after + ")");
        after = std::move(next);
    }
}

}  // namespace

PullLookBack::PullLookBack(DbPool& pool, std::string_view commerce_id, const std::string& stored_cursor)
    : pool_(pool), commerce_id_(commerce_id), stored_(stored_cursor), memory_(window_memory(pool, commerce_id)) {
    // The memory goes with one file and one cursor: a file swapped in its
    // place (a restore) may hold the same cursor and lack records seen here.
    const uint64_t file = pool.gate().file_number();
    if (memory_->cursor != stored_ || memory_->file != file) memory_->forget();
    memory_->file = file;
}

PullLookBack::~PullLookBack() {
    ConnLease lease = pool_.acquire_connection();
    auto stored = sync::read_pull_cursor(*lease, commerce_id_);
    if (stored && !memory_->overflowed) {
        memory_->cursor = std::move(*stored);
    } else {
        memory_->forget();
    }
}

SyncCycleOutcome PullLookBack::run(const CloudClient& client, std::string_view access_token, PullPacer& pacer,
                                   SyncCycleReport& report) {
    auto start = look_back_start(stored_);
    if (!start) return {};
    const TimePoint from = *parse_time(*start);
    memory_->drop_until(from);
    // Asks for the ids only when the cloud holds records of the window that
    // are not known here (or gives no count).
    if (g_look_back_count.load() && !memory_->overflowed) {
        if (auto cut = sync_interrupted(pool_, report)) return std::unexpected(*cut);
        auto counted = count_window(client, access_token, commerce_id_, *start, stored_);
        if (!counted) return std::unexpected(counted.error());
        if (*counted && **counted == memory_->count_between(from, sync::parse_position(stored_))) return {};
    }
    return catch_up_window(pool_, client, commerce_id_, access_token, *start, stored_, *memory_, pacer, report);
}

void PullLookBack::note_page(const PulledPage& page) {
    if (!g_look_back.load() || page.ops.empty()) return;
    for (size_t i = 0; i < page.ops.size(); ++i) memory_->add(page.received_at[i], page.position(i).id);
    if (auto last = parse_time(page.received_at.back().value_or("")))
        memory_->drop_until(*last - kPullLookBack - std::chrono::seconds(1));
}

void set_pull_look_back(bool on) { g_look_back.store(on); }
void set_look_back_count(bool on) { g_look_back_count.store(on); }


}  // namespace tarveno

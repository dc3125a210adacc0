#include "server/cloud/sync_cycle.hpp"

#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/alerts/rules.hpp"
#include "core/base/crash_point.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/cursor.hpp"
#include "core/sync/outbox.hpp"
#include <nlohmann/json.hpp>

#include "records/frame.hpp"
#include "server/app_state.hpp"
#include "server/cloud/apply_batch.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/token.hpp"
#include "server/config.hpp"

namespace tarveno {

namespace {

bool success_status(int status) { return status >= 200 && status <= 299; }

std::atomic<bool> g_look_back{true};
std::atomic<bool> g_look_back_count{true};

// ---------------------------------------------------------------------------
// Relay push

// The one-time check that the relay writes into this installation's cloud
// project. Gives the refusal text, or nothing when the push may go on.
std::optional<std::string> check_relay(const CloudClient& client, const std::string& relay,
                                       const std::string& relay_base) {
    RelayCheck stored = client.read_relay_check();
    if (stored.kind == RelayCheck::Kind::Refused) return stored.refusal;
    if (stored.kind == RelayCheck::Kind::Consistent) return std::nullopt;

    std::string local = cloud_project_ref(client.config.url);
    RelayCheck verdict;
    verdict.kind = RelayCheck::Kind::Consistent;
    if (!local.empty()) {
        HttpAnswer answer = cloud_send(client, "GET", relay_base + "/api/sante", {}, std::nullopt);
        // A relay that did not answer has not been checked: the verdict stays
        // open and the next push asks again, rather than trusting a relay that
        // nobody heard from for the life of the process.
        if (!answer.received) return std::nullopt;
        auto doc = records::decode_cloud_value(answer.body);
        if (doc && doc->is_object()) {
            auto it = doc->find("projet_cloud");
            if (it != doc->end() && it->is_string()) {
                std::string remote = it->get<std::string>();
                if (!remote.empty() && remote != local) {
                    verdict.kind = RelayCheck::Kind::Refused;
                    verdict.refusal = split_brain_error(local, relay, remote);
                    log_raw("[synchro] " + verdict.refusal);
                }
            }
        }
    }
    client.store_relay_check(verdict);
    if (verdict.kind == RelayCheck::Kind::Refused) return verdict.refusal;
    return std::nullopt;
}

CloudResult<PushResult> push_through_relay(const CloudClient& client, std::string_view access_token,
                                           const std::vector<PendingOp>& ops, const std::string& relay) {
    std::string base = relay;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (auto refusal = check_relay(client, relay, base)) return cloud_fail(*refusal);

    std::string body = "{\"ops\":" + serialize_push_ops(ops) + "}";
    HttpAnswer answer =
        cloud_send(client, "POST", base + "/api/sync/push", key_headers(client, KeyMode::Relay, access_token),
                   std::move(body));
    if (!answer.received) return cloud_fail("push via relais : " + answer.error);
    if (!success_status(answer.status))
        return cloud_fail("push relais : " + status_text(answer.status) + " " + answer.body);
    auto doc = records::decode_cloud_value(answer.body);
    if (!doc) return cloud_fail("push relais : réponse illisible : " + doc.error());
    auto result = parse_push_response(answer.body);
    if (!result) return cloud_fail("push relais : réponse 200 sans accepted/rejected (serveur cloud v3 requis)");
    return std::move(*result);
}

// ---------------------------------------------------------------------------
// One cycle at a time per commerce

// The gate of one commerce of one database; it lives while someone holds or
// waits for it.
struct CycleGate {
    std::mutex running;
    int users = 0;
};

std::mutex g_gates_lock;
std::unordered_map<std::string, std::shared_ptr<CycleGate>> g_gates;

class CycleTurn {
  public:
    CycleTurn(const DbPool& pool, std::string_view commerce_id)
        : key_(std::to_string(reinterpret_cast<uintptr_t>(&pool)) + ":" + std::string(commerce_id)) {
        {
            std::lock_guard guard(g_gates_lock);
            auto& slot = g_gates[key_];
            if (!slot) slot = std::make_shared<CycleGate>();
            gate_ = slot;
            ++gate_->users;
        }
        hold_ = std::unique_lock(gate_->running, std::try_to_lock);
        if (!hold_.owns_lock()) {
            waited_ = true;
            hold_.lock();
        }
    }
    ~CycleTurn() {
        hold_.unlock();
        std::lock_guard guard(g_gates_lock);
        if (--gate_->users == 0) g_gates.erase(key_);
    }
    CycleTurn(const CycleTurn&) = delete;
    CycleTurn& operator=(const CycleTurn&) = delete;
    bool waited() const { return waited_; }

  private:
    std::string key_;
    std::shared_ptr<CycleGate> gate_;
    std::unique_lock<std::mutex> hold_;
    bool waited_ = false;
};

// ---------------------------------------------------------------------------
// Pull

// A page must hold the commerce's records only, each after the cursor and
// after the one before it; anything else is a broken or foreign journal, and
// nothing of it is applied.
std::optional<std::string> check_page(std::string_view commerce_id, const std::string& cursor,
                                      const std::vector<PendingOp>& ops,
                                      const std::vector<std::optional<std::string>>& times) {
    sync::JournalPosition previous = sync::parse_position(cursor);
    for (size_t i = 0; i < ops.size(); ++i) {
        const PendingOp& op = ops[i];
        if (op.commerce_id != commerce_id)
            return "journal illisible : l'enregistrement " + op.id + " appartient à un autre commerce (" +
                   op.commerce_id + ")";
        sync::JournalPosition here{times[i].value_or(""), op.id};
        if (auto order = sync::compare_positions(previous, here); order && *order >= 0)
            return "journal illisible : enregistrement " + op.id + " hors d'ordre (après " +
                   sync::format_position(previous) + ")";
        previous = std::move(here);
    }
    return std::nullopt;
}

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

// What this process knows of a commerce's window: the records of the journal
// (reception time and id) that it has seen and that are settled in the
// database, behind the cursor it last read. The journal only grows, so when
// the cloud counts as many records in the window as are known here, none is
// missing and the ids need not be asked for. Lost with the process (the next
// cycle asks for the ids once); dropped when the stored cursor is not the one
// it was kept with (a restored database, another writer).
struct WindowMemory {
    // Records beyond this many are not kept; the next look-back asks for ids.
    static constexpr size_t kMaxKnown = 100'000;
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

std::mutex g_windows_lock;
std::unordered_map<std::string, std::shared_ptr<WindowMemory>> g_windows;

// The memory of one commerce of one database; used only by the cycle that
// holds the commerce's turn.
std::shared_ptr<WindowMemory> window_memory(const DbPool& pool, std::string_view commerce_id) {
    std::string key = std::to_string(reinterpret_cast<uintptr_t>(&pool)) + ":" + std::string(commerce_id);
    std::lock_guard guard(g_windows_lock);
    auto& slot = g_windows[key];
    if (!slot) slot = std::make_shared<WindowMemory>();
    return slot;
}

// A page of the look-back must list the commerce's window in order: each
// record after the one before it (after `after` for the first) and before
// the cursor.
std::optional<std::string> check_stamps(const std::string& after, const std::string& cursor,
                                        const std::vector<JournalStamp>& stamps) {
    sync::JournalPosition previous = sync::parse_position(after);
    const sync::JournalPosition end = sync::parse_position(cursor);
    for (const auto& s : stamps) {
        sync::JournalPosition here{s.server_received_at.value_or(""), s.id};
        if (auto order = sync::compare_positions(previous, here); order && *order >= 0)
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
// set aside or held), in page order.
Result<std::vector<std::string>> unsettled_ids(DbPool& pool, const std::vector<JournalStamp>& stamps) {
    ConnLease lease = pool.acquire_connection();
    std::vector<std::string> missing;
    for (const auto& s : stamps) {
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

// The look-back: asks for the ids and reception times of the records of the
// window before the cursor, page by page, and fetches whole only those that
// this database has not settled; they are applied in the journal's order.
// The cursor does not move (every record of the window lies behind it).
SyncCycleOutcome catch_up_window(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                 std::string_view access_token, std::string after, const std::string& cursor,
                                 WindowMemory& memory, SyncCycleReport& report) {
    while (true) {
        auto stamps = pull_stamps(client, access_token, commerce_id, after, cursor,
                                  static_cast<uint32_t>(kSyncPageSize));
        if (!stamps) return std::unexpected(stamps.error());
        if (stamps->empty()) return {};
        if (auto refusal = check_stamps(after, cursor, *stamps)) return std::unexpected(*refusal);
        auto missing = unsettled_ids(pool, *stamps);
        if (!missing)
            return std::unexpected("lecture des opérations appliquées : " + fmt_core_error(missing.error()));
        if (!missing->empty()) {
            auto fetched = fetch_operations(client, access_token, commerce_id, *missing);
            if (!fetched) return std::unexpected(fetched.error());
            auto ops = order_fetched(commerce_id, *missing, std::move(*fetched));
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
        }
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
            if (!still_missing.contains(s.id)) memory.add(s.server_received_at, s.id);
        }
        if (stamps->size() < kSyncPageSize) return {};
        const JournalStamp& last = stamps->back();
        std::string next = sync::format_position({last.server_received_at.value_or(""), last.id});
        if (next == after)
            return std::unexpected("curseur de synchronisation immobile après une page pleine (" + after + ")");
        after = std::move(next);
    }
}

SyncCycleOutcome pull_and_apply(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                std::string_view access_token, const SyncCycleOptions& options,
                                SyncCycleReport& report) {
    Result<std::string> stored = fail(CoreError::internal(""));
    {
        ConnLease lease = pool.acquire_connection();
        stored = sync::read_pull_cursor(*lease, commerce_id);
    }
    if (!stored) {
        std::string text = "lecture du curseur de synchronisation : " + fmt_core_error(stored.error());
        log_line("synchro", std::string(commerce_id) + " : " + text);
        return std::unexpected(text);
    }
    std::string position = std::move(*stored);
    std::shared_ptr<WindowMemory> memory = window_memory(pool, commerce_id);
    if (memory->cursor != position) memory->forget();
    // Whatever the outcome, the memory goes with the cursor stored at the end.
    struct KeepCursor {
        DbPool& pool;
        std::string_view commerce_id;
        WindowMemory& memory;
        ~KeepCursor() {
            ConnLease lease = pool.acquire_connection();
            auto stored = sync::read_pull_cursor(*lease, commerce_id);
            if (stored && !memory.overflowed) {
                memory.cursor = std::move(*stored);
            } else {
                memory.forget();
            }
        }
    } keep{pool, commerce_id, *memory};
    if (auto start = look_back_start(position)) {
        const TimePoint from = *parse_time(*start);
        memory->drop_until(from);
        // Asks for the ids only when the cloud holds records of the window
        // that are not known here (or gives no count).
        bool complete = false;
        if (g_look_back_count.load() && !memory->overflowed) {
            auto counted = count_window(client, access_token, commerce_id, *start, position);
            if (!counted) return std::unexpected(counted.error());
            complete = *counted && **counted == memory->count_between(from, sync::parse_position(position));
        }
        if (!complete) {
            if (auto caught =
                    catch_up_window(pool, client, commerce_id, access_token, *start, position, *memory, report);
                !caught)
                return caught;
        }
    }
    while (true) {
        auto page = pull_operations(client, access_token, commerce_id, position,
                                    static_cast<uint32_t>(kSyncPageSize));
        if (!page) return std::unexpected(page.error());
        if (page->ops.empty()) return {};
        if (auto refusal = check_page(commerce_id, position, page->ops, page->received_at))
            return std::unexpected(*refusal);
        const size_t n = page->ops.size();
        auto applied = apply_batch_and_advance_cursor(pool, commerce_id, page->ops, page->next_cursor);
        if (!applied) {
            report.apply_failed = true;
            return std::unexpected(applied.error());
        }
        ++report.pages;
        report.pulled += n;
        if (g_look_back.load()) {
            for (size_t i = 0; i < n; ++i) memory->add(page->received_at[i], page->ops[i].id);
            if (auto last = parse_time(page->received_at.back().value_or("")))
                memory->drop_until(*last - kPullLookBack - std::chrono::seconds(1));
        }
        if (n < kSyncPageSize) return {};
        // A full page: the next one starts after its last record, also when
        // the stored cursor (which never moves back) stayed ahead of it. A
        // journal that gives the same full page again (a position it cannot
        // order) would keep the pull there for ever.
        std::string next = page->next_cursor.value_or(position);
        if (next == position)
            return std::unexpected("curseur de synchronisation immobile après une page pleine (" + position + ")");
        position = std::move(next);
        if (options.should_stop && options.should_stop()) return {};
    }
}

}  // namespace

void set_pull_look_back(bool on) { g_look_back.store(on); }
void set_look_back_count(bool on) { g_look_back_count.store(on); }

CloudResult<PushResult> push_ops(const CloudClient& client, std::string_view access_token,
                                 const std::vector<PendingOp>& ops) {
    if (ops.empty()) return PushResult{};
    auto relay = env_value("TARVENO_SYNC_RELAY_URL");
    if (relay && !relay->empty()) return push_through_relay(client, access_token, ops, *relay);
    auto ids = upsert_sync_operations(client, ops, access_token);
    if (!ids) return cloud_fail(ids.error());
    PushResult result;
    result.accepted = std::move(*ids);
    return result;
}

SyncCycleOutcome run_sync_cycle(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                std::string_view access_token, const SyncCycleOptions& options,
                                SyncCycleReport* report_out) {
    SyncCycleReport local_report;
    SyncCycleReport& report = report_out ? *report_out : local_report;
    report = SyncCycleReport{};
    CycleTurn turn(pool, commerce_id);
    report.waited = turn.waited();

    // 1. Pending records. A listing that fails is a failed cycle: pulling and
    // reporting success would hide that nothing of this commerce goes out.
    Result<std::vector<PendingOp>> pending = fail(CoreError::internal(""));
    {
        ConnLease lease = pool.acquire_connection();
        pending = sync::list_pending_sync_ops(*lease, commerce_id, static_cast<int64_t>(kSyncPageSize));
    }
    if (!pending) {
        std::string text = "lecture des opérations en attente : " + fmt_core_error(pending.error());
        log_line("synchro", std::string(commerce_id) + " : " + text);
        return std::unexpected(text);
    }
    report.pending = pending->size();

    // 2. and 3. Push and its outcome.
    if (!pending->empty()) {
        auto pushed = push_ops(client, access_token, *pending);
        if (!pushed) {
            if (!options.pull_after_failed_push) return std::unexpected(pushed.error());
            report.push_error = pushed.error();
        } else {
            crash_point("sync.after_push");
            ConnLease lease = pool.acquire_connection();
            record_push_result(*lease, commerce_id, *pending, *pushed);
            report.accepted = pushed->accepted.size();
            report.rejected = pushed->rejected.size();
        }
    }

    // 4. Pull and apply, page after page.
    if (auto pulled = pull_and_apply(pool, client, commerce_id, access_token, options, report); !pulled)
        return pulled;

    // 5. Heartbeat; 6. default alert rules (seeded once per commerce).
    ConnLease lease = pool.acquire_connection();
    sync::touch_sync_heartbeat(*lease, commerce_id, now_rfc3339());
    if (auto seeded = alerts::ensure_default_alert_rules(*lease, std::string(commerce_id)); !seeded)
        log_line("alertes",
                 "semis des règles par défaut (" + std::string(commerce_id) + ") : " + fmt_core_error(seeded.error()));
    return {};
}

SyncCycleRunner sync_cycle_runner() {
    return [](AppState& state, const std::string& commerce_id,
              const std::string& token) -> std::optional<std::string> {
        if (!state.pool || !state.cloud) return std::string("cloud non configuré sur ce serveur");
        auto outcome = run_sync_cycle(*state.pool, *state.cloud, commerce_id, token);
        if (!outcome) return outcome.error();
        return std::nullopt;
    };
}

}  // namespace tarveno

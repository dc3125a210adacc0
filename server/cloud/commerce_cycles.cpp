#include "server/cloud/commerce_cycles.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "server/app_state.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/token.hpp"

namespace tarveno {

// The cycles of one commerce of one pool: the ask waiting for the next
// cycle, its place (idle, queued for a thread, running on one), and the
// outcome of the last one. Guarded by its PoolCycles' lock.
struct CommerceSlot {
    enum class Place { idle, queued, running };

    explicit CommerceSlot(std::string id) : commerce_id(std::move(id)) {}

    const std::string commerce_id;
    std::condition_variable changed;
    Place place = Place::idle;
    bool asked = false;                   // a cycle waits to start: asks join it
    bool backlog = false;                 // ... asked by the thread for the backlog the last one left
    std::atomic<bool> stop_calls{false};  // read by the calls of the running cycle
    uint64_t next = 1;                    // generation of the cycle that waits to start
    uint64_t finished = 0;                // generation of the last cycle that ended (or was dropped)
    SyncCycleOutcome outcome{};
    // The requests that stopped waiting for a cycle before it ended: its
    // failure is logged for them.
    uint64_t left_by_request = 0;
    // The generation whose deferral was logged (one line per cycle).
    uint64_t deferral_logged = 0;
    // The generation of the cycle that the thread took last, and whether it
    // stamps the last synchronisation when it succeeds (read when it ends).
    uint64_t running_generation = 0;
    bool stamp_running = false;
    // The accounts whose lines hold the commerce while it waits for a thread
    // (or will hold it once the cycle under way ends): every account that
    // asked for the cycle that waits to start. The account whose line
    // reached it counts the cycle under way among its threads.
    std::vector<std::string> askers;
    std::string running_account;
    // What the next cycle runs with.
    std::optional<CloudClient> client;
    std::string token;
    std::optional<uint64_t> file_number;
    bool stamp = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Where an account stands among those with commerces waiting: the last time
// one of its cycles took or gave back a thread (the earliest time when none
// did lately), then the order in which it began to wait.
using TurnKey = std::pair<Clock::time_point, uint64_t>;

// One account's commerces waiting for a thread, the threads that its
// commerces' cycles hold, and its place among the turns while it waits.
struct AccountLine {
    std::deque<std::shared_ptr<CommerceSlot>> waiting;
    size_t running = 0;
    TurnKey turn{};
};

// How long the time of an account's last turn is remembered once it has
// nothing waiting or running (an account whose commerce goes idle and asks
// again right after its cycle still counts as just served), and the size
// from which the memory drops what is older.
constexpr auto kTurnMemory = std::chrono::minutes(10);
constexpr size_t kTurnMemoryAccounts = 4096;

}  // namespace

// The commerce threads of one pool and the asks waiting for one: a line per
// account, the accounts served in turn.
struct PoolCycles {
    std::mutex lock;
    std::condition_variable threads_ended;
    std::unordered_map<std::string, std::shared_ptr<CommerceSlot>> slots;
    // Accounts that have commerces waiting or running (none other).
    std::unordered_map<std::string, AccountLine> accounts;
    // Accounts that have commerces waiting, the one served least lately
    // first.
    std::set<std::pair<TurnKey, std::string>> turns;
    uint64_t turns_begun = 0;
    // When each account last took or gave back a thread; the entries older
    // than kTurnMemory of accounts with nothing waiting or running are
    // dropped once the map reaches the size given.
    std::unordered_map<std::string, Clock::time_point> last_turn;
    size_t last_turn_prune_at = kTurnMemoryAccounts;
    size_t waiting = 0;  // commerces waiting (once each, however many lines hold them)
    size_t threads = 0;
    bool stopping = false;
};

namespace {

std::mutex g_pools_lock;
std::unordered_map<const DbPool*, std::shared_ptr<PoolCycles>> g_pools;

std::shared_ptr<PoolCycles> cycles_of(const DbPool& pool, bool create) {
    std::lock_guard guard(g_pools_lock);
    auto it = g_pools.find(&pool);
    if (it != g_pools.end()) return it->second;
    if (!create) return nullptr;
    auto made = std::make_shared<PoolCycles>();
    g_pools.emplace(&pool, made);
    return made;
}

// Whose turn an ask takes: the account it names, else the one its token
// names, else the token itself (a caller without an account).
std::string account_of(std::string_view access_token, std::string_view account = {}) {
    if (!account.empty()) return std::string(account);
    if (auto sub = jwt_claim(access_token, "sub"); sub && !sub->empty()) return "compte:" + *sub;
    return "jeton:" + sha256_hex(access_token);
}

// The commerce's cycle is asked by the account: its line will hold the
// commerce, at the back, while the commerce waits (lock held).
void add_asker(PoolCycles& cycles, CommerceSlot& slot, const std::shared_ptr<CommerceSlot>& shared,
               const std::string& account) {
    if (std::find(slot.askers.begin(), slot.askers.end(), account) != slot.askers.end()) return;
    slot.askers.push_back(account);
    if (slot.place != CommerceSlot::Place::queued) return;
    AccountLine& line = cycles.accounts[account];
    if (line.waiting.empty()) {
        auto last = cycles.last_turn.find(account);
        line.turn = {last == cycles.last_turn.end() ? Clock::time_point::min() : last->second,
                     ++cycles.turns_begun};
        cycles.turns.emplace(line.turn, account);
    }
    line.waiting.push_back(shared);
}

// Takes the commerce out of one account's line (lock held); the account
// leaves the turns when nothing of it waits, and the lines when nothing of
// it runs either.
void leave_line(PoolCycles& cycles, const std::string& account, const std::shared_ptr<CommerceSlot>& slot) {
    auto it = cycles.accounts.find(account);
    if (it == cycles.accounts.end()) return;
    AccountLine& line = it->second;
    auto found = std::find(line.waiting.begin(), line.waiting.end(), slot);
    if (found == line.waiting.end()) return;
    line.waiting.erase(found);
    if (line.waiting.empty()) cycles.turns.erase({line.turn, account});
    if (line.waiting.empty() && line.running == 0) cycles.accounts.erase(it);
}

// The account's cycle takes or gives back a thread now: while it waits, it
// goes behind the accounts served less lately (lock held).
void note_turn(PoolCycles& cycles, const std::string& account) {
    const Clock::time_point now = Clock::now();
    if (cycles.last_turn.size() >= cycles.last_turn_prune_at && !cycles.last_turn.contains(account)) {
        std::erase_if(cycles.last_turn, [&](const auto& e) {
            return now - e.second > kTurnMemory && !cycles.accounts.contains(e.first);
        });
        cycles.last_turn_prune_at = std::max(kTurnMemoryAccounts, 2 * cycles.last_turn.size());
    }
    cycles.last_turn[account] = now;
    auto it = cycles.accounts.find(account);
    if (it == cycles.accounts.end() || it->second.waiting.empty()) return;
    cycles.turns.erase({it->second.turn, account});
    it->second.turn = {now, ++cycles.turns_begun};
    cycles.turns.emplace(it->second.turn, account);
}

// Puts the commerce at the back of the line of each account that asked for
// it (lock held).
void enqueue(PoolCycles& cycles, const std::shared_ptr<CommerceSlot>& slot) {
    std::vector<std::string> askers = std::move(slot->askers);
    slot->askers.clear();
    if (askers.empty()) askers.push_back(slot->running_account);
    slot->place = CommerceSlot::Place::queued;
    ++cycles.waiting;
    for (const std::string& account : askers) add_asker(cycles, *slot, slot, account);
}

// The account's line forgets it when nothing of it waits or runs.
void forget_if_idle(PoolCycles& cycles, const std::string& account) {
    auto it = cycles.accounts.find(account);
    if (it != cycles.accounts.end() && it->second.waiting.empty() && it->second.running == 0)
        cycles.accounts.erase(it);
}

// Takes the commerce whose turn it is (lock held), counted as running for
// the account whose line reached it, and out of the other lines that held
// it: among the accounts with commerces waiting, the one served least lately
// that holds fewer threads than its share, else (every such account holds
// its share) the one served least lately, so that no thread stays idle while
// a commerce waits. An account that has waited since its ask so goes before
// the accounts whose commerces ask again after a cycle just run.
std::shared_ptr<CommerceSlot> take_turn(PoolCycles& cycles) {
    if (cycles.turns.empty()) return nullptr;
    const size_t share = std::max<size_t>(1, kCommerceThreads / std::max<size_t>(1, cycles.accounts.size()));
    auto pick = cycles.turns.begin();
    for (auto it = cycles.turns.begin(); it != cycles.turns.end(); ++it) {
        if (cycles.accounts[it->second].running < share) {
            pick = it;
            break;
        }
    }
    const std::string account = pick->second;
    AccountLine& line = cycles.accounts[account];
    std::shared_ptr<CommerceSlot> slot = line.waiting.front();
    ++line.running;
    for (const std::string& asker : slot->askers) leave_line(cycles, asker, slot);
    slot->askers.clear();
    --cycles.waiting;
    note_turn(cycles, account);
    slot->running_account = account;
    slot->place = CommerceSlot::Place::running;
    return slot;
}

// Takes a queued commerce out of every line that holds it (lock held).
void unqueue(PoolCycles& cycles, const std::shared_ptr<CommerceSlot>& slot) {
    if (slot->place != CommerceSlot::Place::queued) return;
    for (const std::string& account : slot->askers) leave_line(cycles, account, slot);
    slot->askers.clear();
    --cycles.waiting;
    slot->place = CommerceSlot::Place::idle;
}

// Ends the ask that waits to start without running it (lock held): whoever
// waits for it gets `why`.
void drop_ask(CommerceSlot& slot, std::string_view why) {
    if (!slot.asked) return;
    slot.asked = false;
    slot.backlog = false;
    slot.askers.clear();
    slot.finished = slot.next++;
    slot.outcome = std::unexpected(std::string(why));
    slot.stamp = false;
    slot.file_number.reset();
    slot.changed.notify_all();
}

// Whether the cycle left work behind that the next one should take at once.
bool more_due(const SyncCycleReport& report) {
    return (report.push_unfinished || report.pull_unfinished) && (report.accepted > 0 || report.pages > 0);
}

// Runs the cycle asked for the slot (its thread holds it, running), records
// its outcome for whoever waits, and asks for the next cycle itself when the
// backlog it left is due and its token still valid.
void run_one_cycle(PoolCycles& cycles, CommerceSlot& slot, DbPool& pool) {
    // The calls of this cycle end as soon as the cycles stop or a swap of
    // the file waits: a restore never waits behind a cloud call.
    CloudCallStop stop_calls([&slot, &pool] { return slot.stop_calls.load() || pool.gate().swap_waiting(); });
    uint64_t generation = 0;
    std::optional<CloudClient> client;
    std::string token;
    std::optional<uint64_t> file_number;
    bool backlog = false;
    const uint64_t file_seen = pool.gate().file_number();
    {
        std::lock_guard hold(cycles.lock);
        if (!slot.asked || cycles.stopping) return;
        slot.asked = false;
        // The accounts that asked for this cycle have it; those that ask from
        // now on ask for the next.
        slot.askers.clear();
        backlog = slot.backlog;
        slot.backlog = false;
        generation = slot.next++;
        client = slot.client;
        token = slot.token;
        file_number = slot.file_number;
        slot.running_generation = generation;
        slot.stamp_running = slot.stamp;
        slot.file_number.reset();
        slot.stamp = false;
    }

    SyncCycleOptions options;
    options.pull_after_failed_push = true;
    options.file_number = file_number;
    options.should_stop = [&slot] { return slot.stop_calls.load(); };
    SyncCycleReport report;
    SyncCycleOutcome outcome = run_sync_cycle(pool, *client, slot.commerce_id, token, options, &report);
    if (outcome && report.push_error) outcome = std::unexpected(*report.push_error);
    bool log_failure = false;
    bool stamp = false;
    {
        std::lock_guard hold(cycles.lock);
        stamp = slot.stamp_running;
        slot.stamp_running = false;
        // A stop may have dropped the ask after this one meanwhile: its
        // failure stays the last word.
        if (generation > slot.finished) {
            slot.finished = generation;
            slot.outcome = outcome;
        }
        log_failure = slot.left_by_request == generation;
        slot.changed.notify_all();
    }
    if (outcome && stamp) {
        ConnLease lease = pool.acquire_connection();
        set_cloud_last_sync(*lease, slot.commerce_id);
    }
    if (!outcome) {
        if (log_failure)
            log_raw("[synchro à la demande] " + slot.commerce_id + " : " + outcome.error());
        else if (backlog && !report.interrupted && !report.busy)
            log_line("synchro", slot.commerce_id + " : " + outcome.error());
    }

    // The rest of a backlog that the cycle's bounds left goes on with the
    // same token while it holds, as a new ask of the commerce, on the file
    // of the cycle that left it; an ask already made takes the rest.
    const bool go_on = outcome.has_value() && more_due(report) && !report.interrupted;
    if (go_on && !access_token_expired(token)) {
        std::lock_guard hold(cycles.lock);
        if (!slot.asked && !cycles.stopping) {
            slot.asked = true;
            slot.backlog = true;
            slot.file_number = file_number.value_or(file_seen);
        }
    }
}

// One commerce thread of the pool: takes the commerce whose turn it is and
// runs one cycle of it; when the commerce is asked for again, it goes on with
// it at once if nothing else waits, else puts it back in its account's line
// and takes the next turn. Ends when nothing waits (or the cycles stop).
// Everything it holds of the pool and the client is released before it
// counts itself out, so that a stop that returns leaves nothing of them on a
// thread.
void serve(std::shared_ptr<PoolCycles> cycles, std::shared_ptr<DbPool> pool) {
    std::shared_ptr<CommerceSlot> slot;
    while (true) {
        {
            std::lock_guard hold(cycles->lock);
            if (slot) {
                // The cycle just run gives its turn back.
                const std::string account = slot->running_account;
                --cycles->accounts[account].running;
                note_turn(*cycles, account);
                const bool again = slot->asked && !cycles->stopping;
                if (again && cycles->waiting == 0) {
                    // Nothing waits behind it: it goes on at once, in the
                    // turn of the first account that asked for it.
                    if (!slot->askers.empty()) slot->running_account = slot->askers.front();
                    ++cycles->accounts[slot->running_account].running;
                    note_turn(*cycles, slot->running_account);
                } else {
                    if (again) {
                        enqueue(*cycles, slot);
                    } else {
                        slot->place = CommerceSlot::Place::idle;
                        slot->changed.notify_all();
                    }
                    slot.reset();
                }
                forget_if_idle(*cycles, account);
            }
            if (!slot) {
                if (cycles->stopping) break;
                slot = take_turn(*cycles);
                if (!slot) break;
            }
        }
        run_one_cycle(*cycles, *slot, *pool);
    }
    pool.reset();
    std::lock_guard hold(cycles->lock);
    --cycles->threads;
    cycles->threads_ended.notify_all();
}

// A place among the requests that wait for their cycle, if one is free.
class WaitSeat {
  public:
    WaitSeat(std::shared_ptr<std::atomic<size_t>> taken, size_t seats) {
        size_t now = taken->load();
        while (now < seats) {
            if (taken->compare_exchange_weak(now, now + 1)) {
                taken_ = std::move(taken);
                return;
            }
        }
    }
    ~WaitSeat() {
        if (taken_) --*taken_;
    }
    WaitSeat(const WaitSeat&) = delete;
    WaitSeat& operator=(const WaitSeat&) = delete;
    bool held() const { return taken_ != nullptr; }

  private:
    std::shared_ptr<std::atomic<size_t>> taken_;
};

}  // namespace

AskedCycle::AskedCycle(std::shared_ptr<PoolCycles> cycles, std::shared_ptr<CommerceSlot> slot,
                       uint64_t generation, std::optional<std::string_view> deferral)
    : cycles_(std::move(cycles)), slot_(std::move(slot)), generation_(generation), deferral_(deferral) {}

AskedCycle AskedCycle::not_run(std::string_view why) {
    AskedCycle asked(nullptr, nullptr, 0, std::nullopt);
    asked.failure_ = std::string(why);
    return asked;
}

AskedCycle::~AskedCycle() = default;
AskedCycle::AskedCycle(AskedCycle&&) noexcept = default;

void AskedCycle::log_deferral_once(std::string_view why) const {
    if (!slot_) return;
    {
        std::lock_guard hold(cycles_->lock);
        if (slot_->deferral_logged >= generation_) return;
        slot_->deferral_logged = generation_;
    }
    log_raw("[synchro à la demande] " + slot_->commerce_id + " : " + std::string(why));
}

std::optional<SyncCycleOutcome> AskedCycle::wait_until(Clock::time_point until) {
    if (failure_) return SyncCycleOutcome(std::unexpected(*failure_));
    if (!slot_ || waited_) return std::nullopt;
    waited_ = true;
    std::unique_lock hold(cycles_->lock);
    if (slot_->changed.wait_until(hold, until, [&] { return slot_->finished >= generation_; }))
        return slot_->outcome;
    // The cycle goes on without this starter; its failure is logged then.
    slot_->left_by_request = std::max(slot_->left_by_request, generation_);
    return std::nullopt;
}

AskedCycle ask_commerce_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client, CycleAsk ask) {
    const std::string account = account_of(ask.access_token, ask.account);
    std::shared_ptr<PoolCycles> cycles = cycles_of(*pool, true);
    std::unique_lock hold(cycles->lock);
    if (cycles->stopping) return AskedCycle::not_run(kCyclesStoppedText);
    std::shared_ptr<CommerceSlot>& held = cycles->slots[ask.commerce_id];
    if (!held) held = std::make_shared<CommerceSlot>(ask.commerce_id);
    std::shared_ptr<CommerceSlot> slot = held;

    // Joins the cycle that waits to start, or asks for the one after the
    // cycle under way. An ask takes over the backlog's own: its file, if it
    // names one, and its account's turn.
    if (slot->backlog) {
        slot->backlog = false;
        slot->file_number.reset();
    }
    slot->asked = true;
    const uint64_t generation = slot->next;
    slot->client = client;
    slot->token = std::move(ask.access_token);
    if (ask.file_number) slot->file_number = ask.file_number;
    slot->stamp = slot->stamp || ask.stamp_last_sync;
    // The commerce waits in the line of every account that asks for it, and
    // is served in the turn of whichever reaches it first.
    add_asker(*cycles, *slot, slot, account);

    std::optional<std::string_view> deferral;
    switch (slot->place) {
        case CommerceSlot::Place::running:
            // A request does not wait behind the cycle under way: it goes on
            // from what the database holds, and its ask runs after it, in
            // its account's turn.
            if (ask.for_request) deferral = kSyncBusyText;
            break;
        case CommerceSlot::Place::queued:
            if (ask.for_request) deferral = kSyncQueuedText;
            break;
        case CommerceSlot::Place::idle:
            slot->stop_calls = false;
            enqueue(*cycles, slot);
            if (cycles->threads >= kCommerceThreads) {
                // Every thread is taken: its turn comes when one frees.
                if (ask.for_request) deferral = kSyncQueuedText;
                break;
            }
            try {
                std::thread(serve, cycles, pool).detach();
                ++cycles->threads;
            } catch (const std::system_error& e) {
                log_line("synchro",
                         ask.commerce_id + " : " + std::string(kNoCycleThreadText) + " (" + e.what() + ")");
                if (cycles->threads == 0) {
                    // Nothing would ever take it: the ask fails.
                    unqueue(*cycles, slot);
                    drop_ask(*slot, kNoCycleThreadText);
                } else if (ask.for_request) {
                    deferral = kSyncQueuedText;
                }
            }
            break;
    }
    return AskedCycle(cycles, slot, generation, deferral);
}

CommerceCycleState commerce_cycle_state(const DbPool& pool, std::string_view commerce_id) {
    std::shared_ptr<PoolCycles> cycles = cycles_of(pool, false);
    if (!cycles) return {};
    std::lock_guard hold(cycles->lock);
    auto it = cycles->slots.find(std::string(commerce_id));
    if (it == cycles->slots.end()) return {};
    const CommerceSlot& slot = *it->second;
    return {.under_way = slot.asked || slot.place != CommerceSlot::Place::idle,
            .last_failed = slot.finished > 0 && !slot.outcome};
}

StampHandOver stamp_after_commerce_cycle(const DbPool& pool, std::string_view commerce_id) {
    std::shared_ptr<PoolCycles> cycles = cycles_of(pool, false);
    if (!cycles) return {};
    std::lock_guard hold(cycles->lock);
    auto it = cycles->slots.find(std::string(commerce_id));
    if (it == cycles->slots.end()) return {};
    CommerceSlot& slot = *it->second;
    if (slot.asked) {
        slot.stamp = true;
        return {.cycle_stamps = true};
    }
    if (slot.place == CommerceSlot::Place::running && slot.finished < slot.running_generation) {
        slot.stamp_running = true;
        return {.cycle_stamps = true};
    }
    return {.last_failed = slot.finished > 0 && !slot.outcome};
}

std::optional<std::string_view> request_cycle_already_asked(const DbPool& pool, std::string_view commerce_id,
                                                            std::string_view access_token) {
    std::shared_ptr<PoolCycles> cycles = cycles_of(pool, false);
    if (!cycles) return std::nullopt;
    const std::string account = account_of(access_token);
    std::string_view why;
    {
        std::lock_guard hold(cycles->lock);
        auto it = cycles->slots.find(std::string(commerce_id));
        if (it == cycles->slots.end()) return std::nullopt;
        CommerceSlot& slot = *it->second;
        // The backlog's own cycle does not answer a request: it asks, and
        // joins it.
        if (!slot.asked || slot.backlog || cycles->stopping) return std::nullopt;
        // The caller's account counts: the cycle waits in its line too.
        add_asker(*cycles, slot, it->second, account);
        why = slot.place == CommerceSlot::Place::running ? kSyncBusyText : kSyncQueuedText;
        if (slot.deferral_logged >= slot.next) return why;
        slot.deferral_logged = slot.next;
    }
    log_raw("[synchro à la demande] " + std::string(commerce_id) + " : " + std::string(why));
    return why;
}

void stop_commerce_cycles(const DbPool& pool) {
    std::shared_ptr<PoolCycles> cycles = cycles_of(pool, false);
    if (!cycles) return;
    {
        std::unique_lock hold(cycles->lock);
        cycles->stopping = true;
        for (auto& [account, line] : cycles->accounts) line.waiting.clear();
        cycles->turns.clear();
        cycles->waiting = 0;
        for (auto& [id, slot] : cycles->slots) {
            slot->stop_calls = true;
            drop_ask(*slot, kCyclesStoppedText);
            if (slot->place == CommerceSlot::Place::queued) slot->place = CommerceSlot::Place::idle;
        }
        cycles->threads_ended.wait(hold, [&] { return cycles->threads == 0; });
        cycles->accounts.clear();
        // Nothing of the client stays behind.
        for (auto& [id, slot] : cycles->slots) slot->client.reset();
    }
    std::lock_guard guard(g_pools_lock);
    auto it = g_pools.find(&pool);
    if (it != g_pools.end() && it->second == cycles) g_pools.erase(it);
}

size_t commerce_cycles_running() {
    std::vector<std::shared_ptr<PoolCycles>> all;
    {
        std::lock_guard guard(g_pools_lock);
        for (const auto& [pool, cycles] : g_pools) all.push_back(cycles);
    }
    size_t n = 0;
    for (const auto& cycles : all) {
        std::lock_guard hold(cycles->lock);
        for (const auto& [id, slot] : cycles->slots)
            if (slot->place != CommerceSlot::Place::idle || slot->asked) ++n;
    }
    return n;
}

bool access_token_expired(std::string_view token) {
    const std::optional<double> exp = jwt_number_claim(token, "exp");
    if (!exp) return false;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return *exp <= static_cast<double>(now);
}

size_t default_cycle_wait_seats() {
    return std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

SyncCycleRunner sync_cycle_runner(size_t wait_seats) {
    auto seats_taken = std::make_shared<std::atomic<size_t>>(0);
    return [seats_taken, wait_seats](AppState& state, const std::string& commerce_id,
                                     const std::string& token) -> std::optional<std::string> {
        if (!state.pool || !state.cloud) return std::string("cloud non configuré sur ce serveur");
        // The request waits a short bound for the commerce's cycle, which
        // runs on a commerce thread and goes on past that bound without the
        // request (and past the request's own time-out, bound to this
        // thread). It never queues behind another cycle of the commerce nor
        // for a thread: it goes on from what the database holds, and its
        // cycle runs later.
        auto wait_end = std::chrono::steady_clock::now() + kOnDemandWaitBound;
        if (db::RequestDeadline* deadline = db::current_deadline()) {
            if (deadline->expired()) return std::string("requête abandonnée à son délai");
            if (auto due = deadline->due()) wait_end = std::min(wait_end, *due);
        }
        if (state.pool->gate().swap_waiting()) return std::string(kSyncPostponedText);
        // A cycle of another starter (a background task) holds the
        // commerce's turn: the asked cycle runs after it, without the request.
        const bool turn_taken = sync_cycle_under_way(*state.pool, commerce_id);
        AskedCycle asked = ask_commerce_cycle(state.pool, *state.cloud,
                                              CycleAsk{.commerce_id = commerce_id,
                                                       .access_token = token,
                                                       .for_request = true});
        std::optional<std::string_view> deferral = asked.deferral();
        if (!deferral && turn_taken) deferral = kSyncBusyText;
        if (deferral) {
            asked.log_deferral_once(*deferral);
            (void)asked.wait_until(std::chrono::steady_clock::now());
            return std::string(*deferral);
        }
        WaitSeat seat(seats_taken, wait_seats);
        // Past the requests that may wait at once, the cycle runs without
        // this one.
        if (!seat.held()) wait_end = std::chrono::steady_clock::now();
        std::optional<SyncCycleOutcome> outcome = asked.wait_until(wait_end);
        if (outcome && !*outcome) return outcome->error();
        return std::nullopt;
    };
}

}  // namespace tarveno

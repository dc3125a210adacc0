#include "server/cloud/commerce_cycles.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/log.hpp"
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
    // What the next cycle runs with.
    std::optional<CloudClient> client;
    std::string token;
    std::optional<uint64_t> file_number;
    bool stamp = false;
};

// The commerce threads of one pool and the asks waiting for one.
struct PoolCycles {
    std::mutex lock;
    std::condition_variable threads_ended;
    std::unordered_map<std::string, std::shared_ptr<CommerceSlot>> slots;
    std::deque<std::shared_ptr<CommerceSlot>> queue;  // asked, waiting for a thread
    size_t threads = 0;
    bool stopping = false;
};

namespace {

using Clock = std::chrono::steady_clock;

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

// Ends the ask that waits to start without running it (lock held): whoever
// waits for it gets `why`.
void drop_ask(CommerceSlot& slot, std::string_view why) {
    if (!slot.asked) return;
    slot.asked = false;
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

// Runs the cycles asked for the slot, one after the other, until none is
// asked or the pool's cycles stop; then leaves the slot idle.
void run_slot(PoolCycles& cycles, CommerceSlot& slot, DbPool& pool) {
    // The calls of this thread end as soon as the cycles stop or a swap of
    // the file waits: a restore never waits behind a cloud call.
    CloudCallStop stop_calls([&slot, &pool] { return slot.stop_calls.load() || pool.gate().swap_waiting(); });
    while (true) {
        uint64_t generation = 0;
        std::optional<CloudClient> client;
        std::string token;
        std::optional<uint64_t> file_number;
        bool stamp = false;
        const uint64_t file_seen = pool.gate().file_number();
        {
            std::lock_guard hold(cycles.lock);
            if (!slot.asked || cycles.stopping) {
                slot.place = CommerceSlot::Place::idle;
                slot.changed.notify_all();
                return;
            }
            slot.asked = false;
            generation = slot.next++;
            client = slot.client;
            token = slot.token;
            file_number = slot.file_number;
            stamp = slot.stamp;
            slot.running_generation = generation;
            slot.stamp_running = stamp;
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
        if (!outcome && log_failure)
            log_raw("[synchro à la demande] " + slot.commerce_id + " : " + outcome.error());

        // The rest of a backlog that the cycle's bounds left goes on with
        // the same token while it holds, unless a new cycle was asked for
        // (it takes the rest) or the cycles stop.
        bool go_on = outcome.has_value() && more_due(report) && !report.interrupted;
        while (go_on && !access_token_expired(token)) {
            {
                std::lock_guard hold(cycles.lock);
                if (slot.asked || cycles.stopping) break;
            }
            report = SyncCycleReport{};
            // On the file of the cycle that left the rest.
            options.file_number = file_number.value_or(file_seen);
            auto next = run_sync_cycle(pool, *client, slot.commerce_id, token, options, &report);
            go_on = next.has_value() && !report.push_error && more_due(report) && !report.interrupted;
            if (!next && !report.interrupted && !report.busy)
                log_line("synchro", slot.commerce_id + " : " + next.error());
        }
    }
}

// One commerce thread of the pool: serves the queued slots one after the
// other and ends when none is left (or the cycles stop). Everything it holds
// of the pool and the client is released before it counts itself out, so
// that a stop that returns leaves nothing of them on a thread.
void serve(std::shared_ptr<PoolCycles> cycles, std::shared_ptr<DbPool> pool) {
    while (true) {
        std::shared_ptr<CommerceSlot> slot;
        {
            std::lock_guard hold(cycles->lock);
            if (cycles->stopping || cycles->queue.empty()) break;
            slot = std::move(cycles->queue.front());
            cycles->queue.pop_front();
            slot->place = CommerceSlot::Place::running;
        }
        run_slot(*cycles, *slot, *pool);
    }
    pool.reset();
    std::lock_guard hold(cycles->lock);
    --cycles->threads;
    cycles->threads_ended.notify_all();
}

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
    std::shared_ptr<PoolCycles> cycles = cycles_of(*pool, true);
    std::unique_lock hold(cycles->lock);
    if (cycles->stopping) return AskedCycle::not_run(kCyclesStoppedText);
    std::shared_ptr<CommerceSlot>& held = cycles->slots[ask.commerce_id];
    if (!held) held = std::make_shared<CommerceSlot>(ask.commerce_id);
    std::shared_ptr<CommerceSlot> slot = held;

    // Joins the cycle that waits to start, or asks for the one after the
    // cycle under way.
    slot->asked = true;
    const uint64_t generation = slot->next;
    slot->client = client;
    slot->token = std::move(ask.access_token);
    if (ask.file_number) slot->file_number = ask.file_number;
    slot->stamp = slot->stamp || ask.stamp_last_sync;

    std::optional<std::string_view> deferral;
    switch (slot->place) {
        case CommerceSlot::Place::running:
            // A request does not wait behind the cycle under way: it goes on
            // from what the database holds, and its ask runs next.
            if (ask.for_request) deferral = kSyncBusyText;
            break;
        case CommerceSlot::Place::queued:
            if (ask.for_request) deferral = kSyncQueuedText;
            break;
        case CommerceSlot::Place::idle:
            slot->stop_calls = false;
            slot->place = CommerceSlot::Place::queued;
            cycles->queue.push_back(slot);
            if (cycles->threads >= kCommerceThreads) {
                // Every thread is taken: the first that frees takes it.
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
                    cycles->queue.pop_back();
                    slot->place = CommerceSlot::Place::idle;
                    drop_ask(*slot, kNoCycleThreadText);
                } else if (ask.for_request) {
                    deferral = kSyncQueuedText;
                }
            }
            break;
    }
    return AskedCycle(cycles, slot, generation, deferral);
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

void stop_commerce_cycles(const DbPool& pool) {
    std::shared_ptr<PoolCycles> cycles = cycles_of(pool, false);
    if (!cycles) return;
    {
        std::unique_lock hold(cycles->lock);
        cycles->stopping = true;
        cycles->queue.clear();
        for (auto& [id, slot] : cycles->slots) {
            slot->stop_calls = true;
            drop_ask(*slot, kCyclesStoppedText);
            if (slot->place == CommerceSlot::Place::queued) slot->place = CommerceSlot::Place::idle;
        }
        cycles->threads_ended.wait(hold, [&] { return cycles->threads == 0; });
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

}  // namespace tarveno

#include "server/cloud/commerce_cycles.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/log.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/token.hpp"

namespace tarveno {

// The cycles of one commerce of one pool: the asks waiting for the next
// cycle, the thread that runs them, and the outcome of the last one.
struct CommerceSlot {
    std::mutex lock;
    std::condition_variable changed;
    // The thread runs (or is about to). It is detached: its end is this
    // flag going back to false, after which it touches nothing shared.
    bool running = false;
    bool asked = false;  // a cycle waits to start: asks join it
    bool stopping = false;
    std::atomic<bool> stop_calls{false};  // read by the calls of the running cycle
    uint64_t next = 1;                    // generation of the cycle that waits to start
    uint64_t finished = 0;                // generation of the last cycle that ended
    SyncCycleOutcome outcome{};
    // The requests that stopped waiting for a cycle before it ended: its
    // failure is logged for them.
    uint64_t left_by_request = 0;
    // What the next cycle runs with.
    std::optional<CloudClient> client;
    std::string commerce_id;
    std::string token;
    std::optional<uint64_t> file_number;
    bool stamp = false;
};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_slots_lock;
std::unordered_map<std::string, std::shared_ptr<CommerceSlot>> g_slots;

std::string pool_key(const DbPool& pool) {
    return std::to_string(reinterpret_cast<uintptr_t>(&pool)) + ":";
}

// Whether the cycle left work behind that the next one should take at once.
bool more_due(const SyncCycleReport& report) {
    return (report.push_unfinished || report.pull_unfinished) && (report.accepted > 0 || report.pages > 0);
}

void drive(std::shared_ptr<CommerceSlot> slot, std::shared_ptr<DbPool> pool) {
    // The calls of this thread end as soon as the cycles stop or a swap of
    // the file waits.
    CloudCallStop stop_calls(
        [raw = slot.get(), &pool] { return raw->stop_calls.load() || pool->gate().swap_waiting(); });
    while (true) {
        uint64_t generation = 0;
        std::optional<CloudClient> client;
        std::string commerce_id;
        std::string token;
        std::optional<uint64_t> file_number;
        bool stamp = false;
        const uint64_t file_seen = pool->gate().file_number();
        {
            std::lock_guard hold(slot->lock);
            if (!slot->asked || slot->stopping) {
                slot->running = false;
                slot->changed.notify_all();
                return;
            }
            slot->asked = false;
            generation = slot->next++;
            client = slot->client;
            commerce_id = slot->commerce_id;
            token = slot->token;
            file_number = slot->file_number;
            stamp = slot->stamp;
            slot->file_number.reset();
            slot->stamp = false;
        }

        SyncCycleOptions options;
        options.pull_after_failed_push = true;
        options.file_number = file_number;
        options.should_stop = [raw = slot.get()] { return raw->stop_calls.load(); };
        SyncCycleReport report;
        SyncCycleOutcome outcome = run_sync_cycle(*pool, *client, commerce_id, token, options, &report);
        if (outcome && report.push_error) outcome = std::unexpected(*report.push_error);
        if (outcome && stamp) {
            ConnLease lease = pool->acquire_connection();
            set_cloud_last_sync(*lease, commerce_id);
        }
        bool log_failure = false;
        {
            std::lock_guard hold(slot->lock);
            slot->finished = generation;
            slot->outcome = outcome;
            log_failure = slot->left_by_request == generation;
            slot->changed.notify_all();
        }
        if (!outcome && log_failure)
            log_raw("[synchro à la demande] " + commerce_id + " : " + outcome.error());

        // The rest of a backlog that the cycle's bounds left goes on with
        // the same token while it holds, unless a new cycle was asked for
        // (it takes the rest) or the cycles stop.
        bool go_on = outcome.has_value() && more_due(report) && !report.interrupted;
        while (go_on && !access_token_expired(token)) {
            {
                std::lock_guard hold(slot->lock);
                if (slot->asked || slot->stopping) break;
            }
            report = SyncCycleReport{};
            // On the file of the cycle that left the rest.
            options.file_number = file_number.value_or(file_seen);
            auto next = run_sync_cycle(*pool, *client, commerce_id, token, options, &report);
            go_on = next.has_value() && !report.push_error && more_due(report) && !report.interrupted;
            if (!next && !report.interrupted && !report.busy)
                log_line("synchro", commerce_id + " : " + next.error());
        }
    }
}

}  // namespace

AskedCycle::AskedCycle(std::shared_ptr<CommerceSlot> slot, uint64_t generation, bool waits)
    : slot_(std::move(slot)), generation_(generation), waiting_(waits) {}

AskedCycle::~AskedCycle() = default;

AskedCycle AskedCycle::busy_thread() {
    return AskedCycle(nullptr, 0, false);
}

std::optional<SyncCycleOutcome> AskedCycle::wait_until(Clock::time_point until) {
    if (!slot_ || !waiting_) return std::nullopt;
    waiting_ = false;
    std::unique_lock hold(slot_->lock);
    const bool ended = slot_->changed.wait_until(
        hold, until, [&] { return slot_->finished >= generation_ || !slot_->running; });
    if (ended && slot_->finished >= generation_) return slot_->outcome;
    if (ended) return SyncCycleOutcome{};  // the cycles stopped before it ran
    // The cycle goes on without this request; its failure is logged then.
    slot_->left_by_request = std::max(slot_->left_by_request, generation_);
    return std::nullopt;
}

AskedCycle ask_commerce_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client, CycleAsk ask) {
    std::shared_ptr<CommerceSlot> slot;
    {
        std::lock_guard guard(g_slots_lock);
        auto& held = g_slots[pool_key(*pool) + ask.commerce_id];
        if (!held) held = std::make_shared<CommerceSlot>();
        slot = held;
    }
    std::lock_guard hold(slot->lock);
    // A request does not wait behind the cycle under way: it goes on from
    // what the database holds, and that cycle does the work.
    if (ask.for_request && slot->running && !slot->asked) return AskedCycle::busy_thread();
    // Joins the cycle that waits to start, or asks for the one after the
    // cycle under way.
    slot->asked = true;
    const uint64_t generation = slot->next;
    slot->client = client;
    slot->commerce_id = ask.commerce_id;
    slot->token = std::move(ask.access_token);
    if (ask.file_number) slot->file_number = ask.file_number;
    slot->stamp = slot->stamp || ask.stamp_last_sync;
    if (!slot->running) {
        slot->stopping = false;
        slot->stop_calls = false;
        slot->running = true;
        try {
            std::thread(drive, slot, std::move(pool)).detach();
        } catch (const std::system_error& e) {
            // No thread to be had: the ask waits for the next starter.
            slot->running = false;
            slot->changed.notify_all();
            log_line("synchro", ask.commerce_id + " : cycle non lancé (" + e.what() + ")");
        }
    }
    return AskedCycle(slot, generation, ask.for_request);
}

void stop_commerce_cycles(const DbPool& pool) {
    const std::string prefix = pool_key(pool);
    std::vector<std::shared_ptr<CommerceSlot>> slots;
    {
        std::lock_guard guard(g_slots_lock);
        for (auto it = g_slots.begin(); it != g_slots.end();) {
            if (it->first.starts_with(prefix)) {
                slots.push_back(it->second);
                it = g_slots.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : slots) {
        std::unique_lock hold(slot->lock);
        slot->stopping = true;
        slot->stop_calls = true;
        slot->changed.wait(hold, [&] { return !slot->running; });
    }
}

size_t commerce_cycles_running() {
    std::lock_guard guard(g_slots_lock);
    size_t n = 0;
    for (const auto& [key, slot] : g_slots) {
        std::lock_guard hold(slot->lock);
        if (slot->running || slot->asked) ++n;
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

// server/cloud/commerce_cycles.hpp
// The cycles that requests, sign-ins and the attachment routes ask for a
// commerce: they run one at a time per commerce on a thread of the server's
// own set (never on the blocking pool), at most kCommerceThreads at once for
// the whole database. An ask joins the cycle of its commerce that waits to
// start, or is queued until a thread is free: none is lost, and threads and
// cycles stay bounded whatever the number of starters and commerces. What a
// cycle has not finished when its starter stops waiting goes on without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/cloud/client.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// The commerce threads that may run at once for one database: far more than
// a server of hundreds of shops keeps busy (a cycle lasts a few hundred
// milliseconds on a sound line), far fewer than one account can ask for.
inline constexpr size_t kCommerceThreads = 32;

// The failure of a cycle that the stop of the server's cycles ended before
// it ran, and of one for which no thread could be had.
inline constexpr std::string_view kCyclesStoppedText =
    "synchronisation non lancée : arrêt des cycles du serveur";
inline constexpr std::string_view kNoCycleThreadText =
    "synchronisation non lancée : aucun fil d'exécution disponible";

// What a starter asks of the commerce's next cycle. Starters that join one
// cycle share it: it runs with the newest token asked with.
struct CycleAsk {
    std::string commerce_id;
    std::string access_token;
    // The file (FileGate::file_number) that the starter read: the cycle does
    // not run on another one. None: the file it finds.
    std::optional<uint64_t> file_number{};
    // A successful cycle stamps the commerce's last synchronisation (the
    // cycle that follows a sign-in).
    bool stamp_last_sync = false;
    // A request's ask: it does not wait behind the cycle under way, nor for a
    // thread (AskedCycle::deferral).
    bool for_request = false;
};

struct CommerceSlot;
struct PoolCycles;

// The cycle that a starter asked for.
class AskedCycle {
  public:
    AskedCycle(std::shared_ptr<PoolCycles> cycles, std::shared_ptr<CommerceSlot> slot, uint64_t generation,
               std::optional<std::string_view> deferral);
    // An ask that no cycle will answer: it fails with `why`.
    static AskedCycle not_run(std::string_view why);
    ~AskedCycle();
    AskedCycle(AskedCycle&&) noexcept;
    AskedCycle(const AskedCycle&) = delete;
    AskedCycle& operator=(const AskedCycle&) = delete;
    AskedCycle& operator=(AskedCycle&&) = delete;

    // A request's ask that does not start at once: the commerce's cycle under
    // way runs first (kSyncBusyText), or every thread is taken and the ask
    // waits in the queue (kSyncQueuedText). The request goes on without
    // waiting; the cycle runs later.
    std::optional<std::string_view> deferral() const { return deferral_; }
    // Logs `why` the requests went on without this cycle, once per cycle.
    void log_deferral_once(std::string_view why) const;

    // Waits until the cycle has ended or `until` has come: its outcome (a
    // push that failed counts as the cycle's failure; a cycle that did not
    // run is a failure), or nothing when it goes on. Once it has given up,
    // the cycle's failure is the cycle's to log. Asked once.
    std::optional<SyncCycleOutcome> wait_until(std::chrono::steady_clock::time_point until);

  private:
    std::shared_ptr<PoolCycles> cycles_;
    std::shared_ptr<CommerceSlot> slot_;
    uint64_t generation_ = 0;
    std::optional<std::string_view> deferral_;
    std::optional<std::string> failure_;  // not_run
    bool waited_ = false;
};

// Asks for a cycle of the commerce on the pool's file: joins the cycle that
// waits to start, else asks for the next one (after the one under way), and
// gives it a thread when one is free, else queues it for the next thread
// that frees. After the cycle, while the backlog it left is due and the token
// valid, the thread runs the next with the same token. Never waits. While the
// pool's cycles stop, an ask fails at once; once stopped, the pool takes asks
// again.
[[nodiscard]] AskedCycle ask_commerce_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client,
                                            CycleAsk ask);

// The cycle of the commerce that runs or waits for its thread, if any, will
// stamp the last synchronisation when it succeeds: true. False when none
// runs or waits; `last_failed` then says whether the last cycle of the
// commerce on its thread failed.
struct StampHandOver {
    bool cycle_stamps = false;
    bool last_failed = false;
};
StampHandOver stamp_after_commerce_cycle(const DbPool& pool, std::string_view commerce_id);

// Stops the commerce threads of the pool: the asks not started fail, the
// cycles under way end before their next cloud call and the call under way
// is cut short. Returns once every thread of the pool has ended, its copies
// of the pool and of the client released.
void stop_commerce_cycles(const DbPool& pool);

// Commerces whose cycle runs or is asked for, on every pool (tests wait for
// none).
size_t commerce_cycles_running();

// Whether the access token has passed the expiry time that it carries (a
// token without one counts as valid).
bool access_token_expired(std::string_view token);

}  // namespace tarveno

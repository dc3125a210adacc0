// server/cloud/commerce_cycles.hpp
// The cycles that requests, sign-ins and the attachment routes ask for a
// commerce: they run one at a time per commerce on a thread of the server's
// own set (never on the blocking pool), at most kCommerceThreads at once for
// the whole database. An ask joins the cycle of its commerce that waits to
// start, or is queued until a thread is free: none is lost, and threads and
// cycles stay bounded whatever the number of starters and commerces. What a
// cycle has not finished when its starter stops waiting goes on without it.
//
// The threads are shared out in turns. The queue holds one line of commerces
// per account (the account that the caller's token names, or the token
// itself when it names none); a commerce asked for by several accounts waits
// in each of their lines, requests that find its cycle already asked
// included, and is served in the turn of whichever line reaches it first. A
// freed thread serves the account served least lately (the last time one of
// its cycles took or gave back a thread), taking first the accounts that hold
// fewer threads than their share (the threads divided by the accounts that
// run or wait): an account that has waited since its ask goes before those
// whose commerces ask again after a cycle just run. A thread runs one cycle
// of a commerce, then, when the commerce is asked for again (or its backlog
// is due) while other commerces wait, puts it at the back of its askers'
// lines and takes the next turn; with nothing waiting it goes on at once. So
// a commerce's cycle starts within about one cycle of a thread freeing,
// however many commerces one account asks for and however many accounts are
// busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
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
    // Whose turn the cycle takes (the queue is shared out per account):
    // empty, the account that the access token names, else the token itself.
    std::string account{};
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
// gives it a thread when one is free, else queues it in its account's line
// for a turn on the next thread that frees. After the cycle, while the
// backlog it left is due and the token valid, the next cycle with the same
// token is asked for as if by a new ask. Never waits. While the pool's
// cycles stop, an ask fails at once; once stopped, the pool takes asks
// again.
[[nodiscard]] AskedCycle ask_commerce_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client,
                                            CycleAsk ask);

// Where the commerce's cycles stand on their threads: whether one runs or
// waits for its thread, and whether the last that ended failed.
struct CommerceCycleState {
    bool under_way = false;
    bool last_failed = false;
};
CommerceCycleState commerce_cycle_state(const DbPool& pool, std::string_view commerce_id);

// The cycle of the commerce that runs or waits for its thread, if any, will
// stamp the last synchronisation when it succeeds: true. False when none
// runs or waits; `last_failed` then says whether the last cycle of the
// commerce on its thread failed. Called once what the stamp goes with (the
// commerce's link) is stored.
struct StampHandOver {
    bool cycle_stamps = false;
    bool last_failed = false;
};
StampHandOver stamp_after_commerce_cycle(const DbPool& pool, std::string_view commerce_id);

// For a request about the commerce: when the commerce's next cycle is
// already asked for and waits to start, the request has nothing to ask (it
// would join that cycle) and goes on from what the database holds; the text
// says why (kSyncBusyText behind a cycle under way, else kSyncQueuedText),
// logged once per cycle. The caller's account (the one its access token
// names) still counts: the cycle waits in its line as well. Nothing when the
// request may ask.
std::optional<std::string_view> request_cycle_already_asked(const DbPool& pool, std::string_view commerce_id,
                                                            std::string_view access_token);

// Stops the commerce threads of the pool: the asks not started fail, the
// cycles under way end before their next cloud call and the call under way
// is cut short. Returns once every thread of the pool has ended, its copies
// of the pool and of the client released.
void stop_commerce_cycles(const DbPool& pool);

// Commerces whose cycle runs or is asked for, on every pool (tests wait for
// none).
size_t commerce_cycles_running();

// The requests that may wait for their cycle at once, by default: a quarter
// of the blocking pool's default size (two threads per processor), at least
// one.
size_t default_cycle_wait_seats();

// The cycle that the server's state holds for caller resolution and the
// attachment routes (start-up sets it; tests that want real cycles too). It
// never runs a cycle on the request's thread: it asks the commerce's thread
// for one (ask_commerce_cycle) and waits for it kOnDemandWaitBound at most,
// or until the request's time-out, whichever comes first; what the cycle has
// not done by then goes on without the request, with the background's
// bounds (a success for the request). At most `wait_seats` requests wait at
// once: past them, a request goes on at once while its cycle runs. While
// another cycle of the commerce runs, or no commerce thread is free, the ask
// runs later and the request does not wait: it fails with kSyncBusyText or
// kSyncQueuedText (sync_deferred).
SyncCycleRunner sync_cycle_runner(size_t wait_seats = default_cycle_wait_seats());

// Whether the access token has passed the expiry time that it carries (a
// token without one counts as valid).
bool access_token_expired(std::string_view token);

}  // namespace tarveno

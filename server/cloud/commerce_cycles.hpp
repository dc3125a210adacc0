// server/cloud/commerce_cycles.hpp
// The cycles that requests and sign-ins ask for a commerce: they run one at a
// time on a thread of that commerce (never on the blocking pool), and a
// starter that comes while one waits to start joins it instead of asking
// another, so that threads and cycles stay bounded whatever the number of
// starters. A request waits a short bound for its cycle; what the cycle has
// not finished by then goes on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/cloud/client.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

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
    // A request waits for the cycle: it asks for none while a cycle of the
    // commerce's thread runs (AskedCycle::busy), only joins one that waits to
    // start; when it stopped waiting before the end, the cycle's failure is
    // logged for it.
    bool for_request = false;
};

struct CommerceSlot;

// The cycle that a starter asked for.
class AskedCycle {
  public:
    AskedCycle(std::shared_ptr<CommerceSlot> slot, uint64_t generation, bool waits);
    // A request's ask that found the commerce's thread running a cycle.
    static AskedCycle busy_thread();
    bool busy() const { return !slot_; }
    ~AskedCycle();
    AskedCycle(AskedCycle&&) noexcept = default;
    AskedCycle(const AskedCycle&) = delete;
    AskedCycle& operator=(const AskedCycle&) = delete;
    AskedCycle& operator=(AskedCycle&&) = delete;

    // Waits until the cycle has ended or `until` has come: its outcome (a
    // push that failed counts as the cycle's failure), or nothing when it
    // goes on. Once it has given up, the cycle's failure is the cycle's to
    // log. Asked once.
    std::optional<SyncCycleOutcome> wait_until(std::chrono::steady_clock::time_point until);

  private:
    std::shared_ptr<CommerceSlot> slot_;
    uint64_t generation_ = 0;
    bool waiting_ = false;
};

// Asks for a cycle of the commerce on the pool's file: joins the cycle that
// waits to start, else asks for the next one (after the one under way), and
// starts the commerce's thread when none runs. After the cycle, while the
// backlog it left is due and the token valid, the thread runs the next with
// the same token. Never waits for a cycle; a pool whose cycles were stopped
// still takes asks (a new thread).
[[nodiscard]] AskedCycle ask_commerce_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client,
                                            CycleAsk ask);

// Stops the commerce threads of the pool: the cycles under way end before
// their next cloud call, and the call under way is cut short; waits for
// each thread to end.
void stop_commerce_cycles(const DbPool& pool);

// Commerces whose thread runs or is asked for (tests wait for none).
size_t commerce_cycles_running();

// Whether the access token has passed the expiry time that it carries (a
// token without one counts as valid).
bool access_token_expired(std::string_view token);

}  // namespace tarveno

// server/cloud/sync_tasks.hpp
// The background work of synchronisation: the materialisation task of the
// server's own commerce, the per-commerce refresh task of local mode, and the
// cloud session refresh that a local sign-in runs, with its one background
// cycle. The long-running tasks stop promptly when their owner stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/db.hpp"
#include "server/app_state.hpp"
#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// Shared by a task and its owner: asks the task to stop and wakes it up.
class StopSignal {
  public:
    void stop();
    bool stopped() const;
    // Sleeps `wait` or until stopped; true when the whole wait passed.
    bool sleep_for(std::chrono::milliseconds wait);

  private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// A set of task threads that are stopped and joined together (on
// destruction at the latest).
class SyncTasks {
  public:
    SyncTasks() = default;
    ~SyncTasks();
    SyncTasks(const SyncTasks&) = delete;
    SyncTasks& operator=(const SyncTasks&) = delete;

    void spawn(std::function<void(StopSignal&)> body);
    // Signals every task and waits for each to end, and stops the commerce
    // cycles of the pool given to stop_commerce_cycles_with.
    void stop();
    void stop_commerce_cycles_with(std::shared_ptr<const DbPool> pool) { commerce_cycles_of_ = std::move(pool); }
    size_t size() const { return threads_.size(); }

  private:
    std::shared_ptr<StopSignal> signal_ = std::make_shared<StopSignal>();
    std::vector<std::thread> threads_;
    std::shared_ptr<const DbPool> commerce_cycles_of_;
};

// The materialisation task of the server's own commerce: signs the service
// account in (again every 15 seconds until it works), keeps its session
// renewed, and runs a cycle every poll interval. The commerce is read before
// each cycle from the server's own text (the one a restore empties when the
// restored database lacks it, or cannot say), so a cycle never names a
// commerce that is no longer the server's; a cycle runs only on the file that
// the pool served when the commerce was read. Returns when stopped, at once
// when there is no service account or no commerce, and once the server has no
// commerce left.
void materialize_task(std::shared_ptr<DbPool> pool, CloudClient client,
                      std::shared_ptr<const SharedText> server_commerce, std::chrono::seconds poll,
                      StopSignal& stop);

// A commerce linked to the cloud and its usable refresh token.
struct LinkedCommerce {
    std::string commerce_id;
    std::string refresh_token;
};

// The commerces holding a usable refresh token (a credential store marker
// resolved); rows whose values are not text or whose token cannot be
// resolved are left out. A statement that fails gives its error.
[[nodiscard]] Result<std::vector<LinkedCommerce>> list_cloud_linked_commerces(db::Connection& conn);

// Session age up to which the refresh task reuses a commerce's cloud session.
inline constexpr std::chrono::seconds kSessionReuseAge{3000};

// How the refresh task of local mode shares its threads out.
struct RefreshTaskLimits {
    // The threads that may run turns at once: one per commerce whose turn is
    // due or under way, up to this many (a local installation holds a few
    // commerces); none while no turn is due.
    size_t threads = 8;
    // A turn under way this long is held: while a commerce whose last turn
    // was not held waits with every thread taken, the turn held longest gives
    // its thread back (its cycle's calls end; its records stay pending), and
    // a commerce whose last turn was held goes after the others at the next
    // pass and takes no one's thread.
    std::chrono::milliseconds held_after{10'000};
};

// The per-commerce refresh task of local mode: pass after pass, each linked
// commerce gets a fresh session (reused up to kSessionReuseAge), its queued
// revocations retried and one cycle; the link state and the time of the last
// synchronisation follow. The commerces take their turns on threads of the
// task's own, one per turn up to a bound (`limits`), so that a commerce whose
// calls the cloud holds never holds a turn that a healthy commerce needs; it
// skips the passes that come while its turn lasts. Returns when stopped,
// once its threads have ended.
void commerce_refresh_task(std::shared_ptr<DbPool> pool, CloudClient client, std::chrono::seconds poll,
                           StopSignal& stop, RefreshTaskLimits limits = {});

// Start-up's background synchronisation: the materialisation task when the
// client has a service account and the server has a commerce, the
// per-commerce refresh task in local mode. `server_commerce` is the server's
// own text of its commerce (AppState's), which the task reads each cycle.
std::unique_ptr<SyncTasks> start_sync_tasks(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client,
                                            std::shared_ptr<const SharedText> server_commerce, uint64_t poll_secs,
                                            bool local);

// Time that a local sign-in waits for the cloud session refresh.
inline constexpr std::chrono::milliseconds kLoginRefreshLimit{5000};

// The cloud session refresh of a local sign-in: exchanges the commerce's
// stored refresh token (the rotated one is stored), writes and returns the
// link state ("connected", "pending", "absent", "expired"), and on success
// starts one background cycle that stamps the last synchronisation. Waits at
// most `limit`; past it the state is "pending" and no cycle starts. Without a
// cloud client the state is read from the settings alone.
std::string refresh_session_at_login(AppState& state, const std::string& commerce_id,
                                     std::chrono::milliseconds limit = kLoginRefreshLimit);

// Commerces whose cycles, asked by sign-ins or requests, have not ended yet
// (tests wait for them).
size_t login_cycles_running();

}  // namespace tarveno

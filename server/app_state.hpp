// server/app_state.hpp
// The state of the HTTP server: one object, shared by reference by every
// handler and route layer (never copied per request): the connection pool,
// the server's commerce, the database path, the two mode flags and four
// in-memory maps, each behind its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/db_pool.hpp"
#include "core/auth/check_seats.hpp"
#include "core/auth/login_locks.hpp"
#include "core/auth/session_rights.hpp"

namespace tarveno {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// A map from text keys to values with its own mutex. Take `lock` for one
// lookup, insertion or clean-up, never across a wait.
template <class V>
struct SharedMap {
    std::mutex lock;
    std::unordered_map<std::string, V> entries;
};

// A text that requests read while one of them may replace it. A read returns
// a copy taken under the lock; copying the holder takes the source's lock.
class SharedText {
  public:
    SharedText() = default;
    SharedText(const SharedText& other) : value_(other.get()) {}
    SharedText& operator=(const SharedText& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    std::string get() const {
        std::lock_guard<std::mutex> g(lock_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard<std::mutex> g(lock_);
        value_ = std::move(value);
    }
    // Empties the text if it still holds `value`.
    void clear_if(const std::string& value) {
        std::lock_guard<std::mutex> g(lock_);
        if (value_ == value) value_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::string value_;
};

// One local sign-in, kept for 86,400 seconds under its "loc-" token, and no
// longer than its membership keeps the rights it was signed in with. It keeps
// no role of its own: each request acts with the membership's role of now.
struct LocalSession {
    std::string account_id;
    std::string membership_id;
    std::string commerce_id;
    std::string account_name;
    std::string commerce_name;
    MonoTime created_at{};
    // The membership's rights as the sign-in's secret check found them.
    MemberRights rights{};
};

// The answer of a cloud token check.
struct CloudVerification {
    std::vector<std::string> commerce_ids;
    std::optional<std::string> email;
    std::optional<bool> mfa_enabled;  // unknown when the user record has no factor list
};

// A token-cache entry, keyed by sha256_hex of the token.
struct CachedVerification {
    CloudVerification verification;
    MonoTime verified_at{};
};

// Recent failed local sign-ins of one sign-in key, for the lock-out (the
// rules that count and lock live with the entry type in the core).
using LoginFailures = LoginFailure;

// What the frame reads of the cloud configuration (SUPABASE_URL and the
// service account). Built at start-up from the environment with the same
// rules as the cloud configuration: an absent variable gives an empty URL, the
// service account counts only when both its e-mail and password are set.
struct CloudFacts {
    std::string base_url;
    bool service_account = false;
};
CloudFacts cloud_facts_from_env();

// The cloud client is not part of the server yet: this slot stays empty until
// it is built at start-up. Code that needs it must treat an empty slot as
// "no cloud".
class CloudClient;

struct AppState;

// One synchronisation cycle (push, pull and apply) of a commerce with a cloud
// access token: nothing on success, else the error text.
using SyncCycleRunner = std::function<std::optional<std::string>(
    AppState& state, const std::string& commerce_id, const std::string& token)>;

struct AppState {
    std::shared_ptr<DbPool> pool;
    // The server's commerce, empty when none. A restore forgets it when the
    // restored database lacks it, while other requests read it.
    SharedText server_commerce;
    std::string commerce_id() const { return server_commerce.get(); }
    std::shared_ptr<CloudClient> cloud;  // empty until the cloud client exists
    // The cycle that caller resolution runs on demand (every route that
    // resolves a cloud caller, see the route table) and that the attach and
    // create routes run. Set at start-up, never while requests run; empty: no
    // on-demand cycle, and those routes cannot synchronise.
    SyncCycleRunner sync_cycle;
    CloudFacts cloud_facts;
    std::string db_path;
    std::shared_ptr<SharedMap<CachedVerification>> token_cache =
        std::make_shared<SharedMap<CachedVerification>>();
    std::shared_ptr<SharedMap<MonoTime>> sync_times = std::make_shared<SharedMap<MonoTime>>();
    std::shared_ptr<SharedMap<LocalSession>> local_sessions = std::make_shared<SharedMap<LocalSession>>();
    std::shared_ptr<LoginFailureMap> login_failures = std::make_shared<LoginFailureMap>();
    bool local = false;
    bool dev_open = false;
    // How long a restore waits for the synchronisation cycles under way on
    // the file before it refuses; never more than half of what its request
    // has left before its time-out. A cycle ends before its next cloud call
    // once a restore waits, and one call lasts at most a minute.
    std::chrono::milliseconds restore_cycle_wait{60'000};
    // The cloud password checks of the PIN provisioning, which need no
    // session: how long one may wait on the cloud (a time-out counts as no
    // guess), and the places of those in flight (each holds a thread of the
    // blocking pool).
    std::chrono::milliseconds provisioning_cloud_bound{8'000};
    std::shared_ptr<CheckSeats> provisioning_checks = std::make_shared<CheckSeats>();
};

}  // namespace tarveno

// core/auth/login_locks.hpp
// Lockout of the local sign-in: failures counted in memory per sign-in key,
// locks of 30 s doubling up to 900 s, and each lock written to login_locks so
// that a lock and its level survive a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/db.hpp"
#include "core/base/lender.hpp"

namespace tarveno {

using MonoTime = std::chrono::steady_clock::time_point;

// The sign-in key of an attempt: the account that the attempt names counts
// its failures under its id, however the attempt names it (its id; its phone
// or its e-mail, with blanks around it and ASCII letters in any case); an
// attempt that names no account counts under its text, trimmed and in lower
// case. `account_id` is used when not empty, else `identifier`; empty when
// both are. A read that fails is returned.
[[nodiscard]] Result<std::string> login_lock_subject(db::Connection& conn, std::string_view account_id,
                                                     std::string_view identifier);

// 64 lower-case hexadecimal digits of the SHA-256 of the sign-in key: the only
// form in which a key is stored.
std::string login_lock_key(std::string_view sign_in_key);

// Seconds of the lock that follows a base level: 30 × 2^base, at most 900.
int64_t login_lock_duration(uint64_t base_level);

// The stored lock of a sign-in key: the seconds to show (time left + 1), or
// nothing. A lock found over has its locked_until cleared (strikes stay).
// A lock time that cannot be read as a time is no lock; a database error is
// returned, so that a lock is never skipped because its row could not be read.
[[nodiscard]] Result<std::optional<int64_t>> check_stored_login_lock(db::Connection& conn, std::string_view sign_in_key);
// The stored lock level of a lock key; 0 when absent, negative or unreadable.
uint64_t stored_login_level(db::Connection& conn, std::string_view lock_key);
// Writes the lock: level, end = now + duration, maj = now. Errors are ignored.
void store_login_lock(db::Connection& conn, std::string_view lock_key, uint64_t level, int64_t duration_secs);
// Deletes the row of a lock key. Errors are ignored.
void clear_stored_login_lock(db::Connection& conn, std::string_view lock_key);

// One sign-in key's failures in memory.
struct LoginFailure {
    std::optional<MonoTime> locked_until;
    std::optional<MonoTime> last_failure;
    uint32_t failures = 0;
    uint32_t level = 0;
    // Attempts of the key whose secret is being verified right now.
    uint32_t in_flight = 0;
    // A lone attempt (see LoginFailureMap::reserve_lone) is being verified.
    bool lone_in_flight = false;

    // Whether an attempt of the key, in turn or lone, is being verified.
    bool verifying() const { return in_flight > 0 || lone_in_flight; }
    // Gives back the reservation of one attempt, lone or in turn.
    void give_back(bool lone) {
        if (lone)
            lone_in_flight = false;
        else if (in_flight > 0)
            in_flight -= 1;
    }
    // The reservations alone, failures and locks forgotten.
    LoginFailure reservations() const {
        LoginFailure kept;
        kept.in_flight = in_flight;
        kept.lone_in_flight = lone_in_flight;
        return kept;
    }
};

// A lock just set by a failure.
struct LoginLockSet {
    uint64_t level = 0;
    int64_t duration_secs = 0;
};

// The in-memory failures of every sign-in key. The map lives in the server's
// state behind its own mutex; the caller holds that mutex around each call.
using LoginFailureEntries = std::unordered_map<std::string, LoginFailure>;

// Seconds to show while a memory lock of the key runs (whole seconds left + 1).
std::optional<int64_t> login_locked_seconds(const LoginFailureEntries& entries, const std::string& key,
                                            MonoTime now);
// Counts one failure of the key, after dropping the entries without a running
// lock whose last failure is a day old, and emptying the map at 4,096 (entries
// with attempts in flight are kept). At the fifth failure the key is locked
// and the lock is returned (and logged).
std::optional<LoginLockSet> record_login_failure(LoginFailureEntries& entries, const std::string& key,
                                                 uint64_t stored_level, MonoTime now);

// The in-memory failures of every sign-in key behind their own mutex, with the
// reservation of each attempt. An attempt is counted in before its secret is
// verified: while the attempts in flight could be the ones that lock the key
// (failures + in flight reach five), a further attempt waits for their
// outcome, so that a burst of simultaneous attempts never gets more than five
// wrong secrets verified per lock.
class LoginFailureMap {
  public:
    using Clock = std::function<MonoTime()>;
    explicit LoginFailureMap(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // One reserved attempt. Ends with failed() or succeeded(); an attempt
    // ended neither way (a request refused before its secret was checked)
    // only gives its reservation back.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept : map_(other.map_), key_(std::move(other.key_)), lone_(other.lone_) {
            other.map_ = nullptr;
        }
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        // Counts the failure; the lock it set, if any.
        std::optional<LoginLockSet> failed(uint64_t stored_level);
        // Forgets every failure of the key.
        void succeeded();

      private:
        friend class LoginFailureMap;
        Attempt(LoginFailureMap* map, std::string key, bool lone)
            : map_(map), key_(std::move(key)), lone_(lone) {}
        LoginFailureMap* map_;
        std::string key_;
        bool lone_;
    };

    // The attempt, or the seconds to show while the key is locked. Waits at
    // most `max_wait` for the attempts in flight; past it the key reads as
    // locked for one second.
    std::expected<Attempt, int64_t> reserve(const std::string& key,
                                            std::chrono::milliseconds max_wait = std::chrono::seconds(30));
    // A lone attempt, for a check that may wait long on somebody else (the
    // cloud password of the PIN provisioning): at most one per key at a time,
    // and it never waits. While another lone attempt of the key runs, or while
    // the attempts in flight could lock the key, the key reads as locked for
    // one second. Sign-ins do not wait for it: a slow check keeps no sign-in
    // of the account waiting (at the price of one guess more per lock, of a
    // secret that the cloud checks).
    std::expected<Attempt, int64_t> reserve_lone(const std::string& key);

    // Seconds to show while a lock of the key runs.
    std::optional<int64_t> locked_seconds(const std::string& key);
    // A copy of the key's entry (tests).
    std::optional<LoginFailure> entry(const std::string& key);
    // Forgets every failure and lock (after a restore: the keys name accounts
    // of the replaced database); attempts in flight keep their reservation.
    void clear();

  private:
    void end(const std::string& key, bool lone);
    std::mutex lock_;
    std::condition_variable changed_;
    LoginFailureEntries entries_;
    Clock clock_;
};

// Which failures of a secret check are guesses. Every failure, by default.
using GuessFilter = std::function<bool(const CoreError&)>;

// How a secret check takes its place among the key's attempts: in turn with
// the others (a sign-in), or as the key's lone attempt (see reserve_lone).
enum class AttemptTurn { in_turn, lone };

// Checks a secret of the account behind `key` (a sign-in, a holder's own
// secret asked again, or its cloud password), under the key's lock: while a
// lock runs (stored, or in memory) the secret is not checked and the seconds
// to show are returned; a failed `check` that `is_guess` takes for a guess
// counts against the key, and its fifth failure locks the key and stores the
// lock; any other failure (the secret could not be checked) counts nothing
// and clears nothing; a passed check clears the key's failures and its stored
// lock. `check`'s own error is returned as it stands, and so is a failed read
// of the stored lock. `check` runs holding no connection.
[[nodiscard]] Result<std::optional<int64_t>> check_secret_under_lock(LoginFailureMap& failures,
                                                                     const db::ConnectionLender& lend,
                                                                     const std::string& key,
                                                                     const std::function<Status()>& check,
                                                                     const GuessFilter& is_guess = {},
                                                                     AttemptTurn turn = AttemptTurn::in_turn);

// The refusal shown while a lock runs: "Trop de tentatives. Réessayez dans N s.".
std::string login_lock_refusal(int64_t secs);

}  // namespace tarveno

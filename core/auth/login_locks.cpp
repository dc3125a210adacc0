/*
 * Slows down guessing of local secrets by locking a sign-in key after repeated failures, with
 * locks that grow longer each time. Two records work together: a mutex-guarded map in memory,
 * which counts failures and attempts still being verified, and the login_locks table, which keeps
 * the level and end of a lock beyond the process. check_secret_under_lock drives both: stored lock
 * first, then a reservation in the map, then the secret, then the outcome. An Attempt holds its
 * reservation until it is reported as failed or succeeded, or is destroyed.
 */
#include "core/auth/login_locks.hpp"

#include "core/base/dates.hpp"
#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace tarveno {

namespace {

constexpr int64_t kForgetAfterSecs = 86400;
constexpr size_t kMaxEntries = 4096;

// Drops the fraction of a second, which is why login_locked_seconds adds one.
int64_t whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The last three characters (code points) of a key, or the whole key.
std::string key_tail(std::string_view key) {
    size_t pos = key.size();
    int count = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the inner loop steps back to its
    // lead byte and the cut never splits one: "né12" gives "é12".
    while (pos > 0 && count < 3) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(key[pos]) & 0xC0) == 0x80) --pos;
        ++count;
    }
    return std::string(key.substr(pos));
}

}  // namespace

// Resolves what was typed to the account id where it can, so that failures by phone, by e-mail and
// by id add up under one key. An account_id takes precedence over the identifier. Text that names
// no account still yields a key, trimmed and lower-cased, so unknown names are counted too; with
// both arguments empty the result is empty.
Result<std::string> login_lock_subject(db::Connection& conn, std::string_view account_id,
                                       std::string_view identifier) {
    if (!account_id.empty()) {
        TV_TRY_ASSIGN(auto found, db::query_text(conn, "SELECT id FROM accounts WHERE id=?1", account_id));
        if (found) return std::move(*found);
        return lower_unicode(trim_unicode(account_id));
    }
    if (identifier.empty()) return std::string();
    const std::string typed = trim_unicode(identifier);
    // The account that the password sign-in itself finds comes first; then
    // the spellings that it would not find but that still name an account.
    TV_TRY_ASSIGN(auto found, db::query_text(conn,
                                             "SELECT id FROM accounts WHERE (phone = ?1 OR email = ?1) LIMIT 1",
                                             typed));
    if (found) return std::move(*found);
    TV_TRY_ASSIGN(found, db::query_text(conn,
                                        "SELECT id FROM accounts WHERE lower(email) = lower(?1) OR id = ?1 "
                                        "ORDER BY id LIMIT 1",
                                        typed));
    if (found) return std::move(*found);
    return lower_unicode(typed);
}

// The table's cle column holds this digest, while the map in memory is keyed by the sign-in key
// itself. check_stored_login_lock hashes its argument; the other stored-lock functions expect a
// key that is already hashed.
std::string login_lock_key(std::string_view sign_in_key) {
    return sha256_hex(sign_in_key);
}

// Doubles from 30 s up to a ceiling of 900 s: levels 0 to 4 give 30, 60, 120, 240 and 480, and
// level 5 would give 960 and is cut to 900. The early return keeps the shift below the width of
// the integer.
int64_t login_lock_duration(uint64_t base_level) {
    if (base_level >= 32) return 900;
    return std::min<int64_t>(900, int64_t{30} << base_level);
}

// Gives the seconds left on the stored lock, or none when there is no row, no text in
// locked_until, or text that does not parse as a time.
Result<std::optional<int64_t>> check_stored_login_lock(db::Connection& conn, std::string_view sign_in_key) {
    if (sign_in_key.empty()) return std::nullopt;
    std::string key = login_lock_key(sign_in_key);
    std::optional<std::string> until_text;
    {
        db::Stmt st = conn.prepare("SELECT locked_until FROM login_locks WHERE cle=?1");
        st.bind(1, key);
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row || st.type(0) != db::ColType::Text) return std::nullopt;
        until_text = st.text(0);
    }
    auto until = parse_time(*until_text);
    if (!until) return std::nullopt;
    using std::chrono::floor;
    using std::chrono::seconds;
    // Both times are cut to whole seconds before subtracting, so one is added back to avoid
    // announcing too short a wait: an end at 30.7 s seen at 5.2 s gives 25, reported as 26. An
    // expired lock only has locked_until cleared; strikes stays, so the next lock is still longer
    // than the last.
    int64_t left = (floor<seconds>(*until) - floor<seconds>(now_utc())).count();
    if (left > 0) return left + 1;
    (void)db::execute(conn, "UPDATE login_locks SET locked_until=NULL WHERE cle=?1", key);
    return std::nullopt;
}

// A failed query, a missing row and a negative value all count as level 0, so the conversion to
// unsigned never sees a negative number.
uint64_t stored_login_level(db::Connection& conn, std::string_view lock_key) {
    auto v = db::query_i64(conn, "SELECT strikes FROM login_locks WHERE cle=?1", lock_key);
    if (!v || !*v || **v < 0) return 0;
    return static_cast<uint64_t>(**v);
}

// Inserts the row or overwrites the one already there, since cle is unique. The level is capped at
// INT64_MAX before it becomes a signed column value.
void store_login_lock(db::Connection& conn, std::string_view lock_key, uint64_t level,
                      int64_t duration_secs) {
    TimePoint now = now_utc();
    (void)db::execute(conn,
                      "INSERT INTO login_locks (cle, strikes, locked_until, maj) VALUES (?1,?2,?3,?4) "
                      "ON CONFLICT(cle) DO UPDATE SET strikes=?2, locked_until=?3, maj=?4",
                      lock_key, static_cast<int64_t>(std::min<uint64_t>(level, INT64_MAX)),
                      format_rfc3339(now + std::chrono::seconds(duration_secs)), format_rfc3339(now));
}

void clear_stored_login_lock(db::Connection& conn, std::string_view lock_key) {
    (void)db::execute(conn, "DELETE FROM login_locks WHERE cle=?1", lock_key);
}

// Takes no mutex itself: the methods of LoginFailureMap call it with lock_ held. A lock that ends
// exactly now no longer counts; one with 29.4 s left is reported as 30.
std::optional<int64_t> login_locked_seconds(const LoginFailureEntries& entries, const std::string& key,
                                            MonoTime now) {
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.locked_until || *it->second.locked_until <= now)
        return std::nullopt;
    return whole_seconds(*it->second.locked_until - now) + 1;
}

// Counts one failure and returns the new lock when it is the fifth, else nothing. The caller must
// hold the map's mutex.
std::optional<LoginLockSet> record_login_failure(LoginFailureEntries& entries, const std::string& key,
                                                 uint64_t stored_level, MonoTime now) {
    // Each failure also sweeps the map. An entry stays while its lock runs or an attempt is being
    // verified; otherwise it goes once its last failure is a day old, or if it never had one.
    std::erase_if(entries, [&](const auto& item) {
        const LoginFailure& f = item.second;
        bool lock_running = f.locked_until && *f.locked_until > now;
        if (lock_running || f.verifying()) return false;
        return !f.last_failure || whole_seconds(now - *f.last_failure) >= kForgetAfterSecs;
    });
    if (entries.size() >= kMaxEntries) {
        // Attempts still being verified keep their reservation.
        std::erase_if(entries, [](const auto& item) { return !item.second.verifying(); });
    }
    // Looked up only after the sweeps, which could have erased the entry and left a reference
    // dangling.
    LoginFailure& f = entries[key];
    f.last_failure = now;
    f.failures += 1;
    if (f.failures < 5) return std::nullopt;
    // The higher level wins, so a restart that empties the map does not bring back short locks:
    // with 0 in memory and 3 stored, the lock lasts 240 s and the level becomes 4.
    uint64_t base = std::max<uint64_t>(f.level, stored_level);
    // The level is kept in 32 bits; beyond, it stays at its ceiling.
    base = std::min<uint64_t>(base, UINT32_MAX - 1);
    f.level = static_cast<uint32_t>(base + 1);
    int64_t duration = login_lock_duration(base);
    f.locked_until = now + std::chrono::seconds(duration);
    // The count restarts but the level stays, so five more failures after this lock lead to a
    // longer one.
    f.failures = 0;
    log_line("securite", "login local verrouillé : clé=…" + key_tail(key) + " verrou#" +
                             std::to_string(f.level) + " durée=" + std::to_string(duration) + "s");
    return LoginLockSet{f.level, duration};
}

// ---- LoginFailureMap -------------------------------------------------------------

std::expected<LoginFailureMap::Attempt, int64_t> LoginFailureMap::reserve(
    const std::string& key, std::chrono::milliseconds max_wait) {
    // Failures and attempts in flight together may not exceed five, because each one in flight
    // could still fail. With 3 failures and 2 in flight, a further attempt waits here until one of
    // them ends. Each wake-up goes back to the lock check, as the attempt that ended may have
    // locked the key.
    std::unique_lock lock(lock_);
    auto give_up = std::chrono::steady_clock::now() + max_wait;
    while (true) {
        if (auto secs = login_locked_seconds(entries_, key, clock_())) return std::unexpected(*secs);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.failures + it->second.in_flight < 5) break;
        // The attempts in flight could lock the key: their outcome decides.
        if (changed_.wait_until(lock, give_up) == std::cv_status::timeout) {
            // The last attempt may have ended just as the wait ran out, so the count is read
            // again: if there is room the loop goes round and reserves, else the caller is told to
            // retry in one second.
            it = entries_.find(key);
            if (it != entries_.end() && it->second.failures + it->second.in_flight >= 5)
                return std::unexpected(int64_t{1});
        }
    }
    entries_[key].in_flight += 1;
    return Attempt(this, key, false);
}

// Unlike reserve, never waits: a second lone attempt on the key, or a key whose five places are
// taken, is refused at once with one second.
std::expected<LoginFailureMap::Attempt, int64_t> LoginFailureMap::reserve_lone(const std::string& key) {
    std::lock_guard lock(lock_);
    if (auto secs = login_locked_seconds(entries_, key, clock_())) return std::unexpected(*secs);
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.lone_in_flight || it->second.failures + it->second.in_flight >= 5))
        return std::unexpected(int64_t{1});
    entries_[key].lone_in_flight = true;
    return Attempt(this, key, true);
}

std::optional<int64_t> LoginFailureMap::locked_seconds(const std::string& key) {
    std::lock_guard lock(lock_);
    return login_locked_seconds(entries_, key, clock_());
}

// Returns a copy, so the caller can read it after the mutex is released.
std::optional<LoginFailure> LoginFailureMap::entry(const std::string& key) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void LoginFailureMap::clear() {
    std::lock_guard lock(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.verifying()) {
            it = entries_.erase(it);
        } else {
            // An attempt still running will come back to give up its reservation, so only that
            // part of the entry survives; failures, level and lock are dropped.
            it->second = it->second.reservations();
            ++it;
        }
    }
    changed_.notify_all();
}

// Gives back one reservation; the caller must already hold lock_. An entry left with no failure,
// level, lock or reservation is erased so that the map does not fill with empty ones. Waiters in
// reserve are woken every time, since a place may be free or the key may now be locked.
void LoginFailureMap::end(const std::string& key, bool lone) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second.give_back(lone);
        const LoginFailure& f = it->second;
        if (!f.verifying() && f.failures == 0 && f.level == 0 && !f.locked_until && !f.last_failure)
            entries_.erase(it);
    }
    changed_.notify_all();
}

LoginFailureMap::Attempt::~Attempt() {
    // failed() and succeeded() set map_ to null, so the reservation is given back exactly once and
    // this path serves attempts that ended without an outcome.
    if (!map_) return;
    std::lock_guard lock(map_->lock_);
    map_->end(key_, lone_);
}

std::optional<LoginLockSet> LoginFailureMap::Attempt::failed(uint64_t stored_level) {
    if (!map_) return std::nullopt;
    LoginFailureMap* map = std::exchange(map_, nullptr);
    std::lock_guard lock(map->lock_);
    // The failure is counted before the reservation ends, so that no waiting
    // attempt slips in between.
    auto set = record_login_failure(map->entries_, key_, stored_level, map->clock_());
    map->end(key_, lone_);
    return set;
}

// Wipes the key's failures, level and lock. It gives back its own reservation on the copy instead
// of calling end().
void LoginFailureMap::Attempt::succeeded() {
    if (!map_) return;
    LoginFailureMap* map = std::exchange(map_, nullptr);
    std::lock_guard lock(map->lock_);
    auto it = map->entries_.find(key_);
    if (it != map->entries_.end()) {
        // Other attempts of the key may still be in flight: they keep their
        // reservations in a fresh entry.
        LoginFailure kept = it->second.reservations();
        kept.give_back(lone_);
        if (kept.verifying())
            it->second = kept;
        else
            map->entries_.erase(it);
    }
    map->changed_.notify_all();
}

// ---- A secret checked under its key's lock -------------------------------------

Result<std::optional<int64_t>> check_secret_under_lock(LoginFailureMap& failures, const db::ConnectionLender& lend,
                                                       const std::string& key,
                                                       const std::function<Status()>& check,
                                                       const GuessFilter& is_guess, AttemptTurn turn) {
    // Returns the seconds to wait when the key is locked, an empty optional when the secret is
    // right, and otherwise the error of the check.
    TV_TRY_ASSIGN(std::optional<int64_t> stored,
                  lend.with([&](db::Connection& conn) { return check_stored_login_lock(conn, key); }));
    if (stored) return stored;
    // The memory lock is checked and the attempt counted in one step, before
    // the secret is verified: simultaneous attempts cannot get past the lock.
    auto attempt = turn == AttemptTurn::lone ? failures.reserve_lone(key) : failures.reserve(key);
    if (!attempt) return std::optional<int64_t>(attempt.error());

    const std::string lock_key = login_lock_key(key);
    // Runs between two uses of lend, so this function holds no connection of its own during a slow
    // verification; the reservation alone guards the key meanwhile.
    Status checked = check();
    // A secret that could not be checked ends the attempt uncounted: the
    // reservation is given back as `attempt` goes.
    if (!checked && is_guess && !is_guess(checked.error())) return fail(std::move(checked).error());
    if (!checked) {
        // The stored level is read before failed() takes the map's mutex, and the new lock is
        // written after it is released, so no database work happens under that mutex.
        const uint64_t level = lend.with([&](db::Connection& conn) { return stored_login_level(conn, lock_key); });
        if (std::optional<LoginLockSet> set = attempt->failed(level)) {
            lend.with([&](db::Connection& conn) {
                store_login_lock(conn, lock_key, set->level, set->duration_secs);
            });
        }
        return fail(std::move(checked).error());
    }
    attempt->succeeded();
    // Deletes the row, strikes included, so the next series of failures starts again from a 30 s
    // lock.
    lend.with([&](db::Connection& conn) { clear_stored_login_lock(conn, lock_key); });
    return std::optional<int64_t>{};
}

std::string login_lock_refusal(int64_t secs) {
    return "Trop de tentatives. Réessayez dans " + std::to_string(secs) + " s.";
}

}  // namespace tarveno

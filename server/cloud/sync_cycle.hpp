// server/cloud/sync_cycle.hpp
// The synchronisation cycle of one commerce: push of its pending change
// records (straight into the cloud journal or through a relay), pull and
// apply of the records its other devices wrote, heartbeat and default alert
// rules. Every starter runs this one cycle: the on-demand cycle of request
// authentication, the attach and finish routes, the background tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// Records per push and per pulled page at most. A push body also holds at
// most sync::kPushBodyBytes (but always one record); a pull asks for fewer
// records when they are large (PullPacer).
inline constexpr size_t kSyncPageSize = 1000;

// The records that a pull holds at once, in bytes of the cloud's answers:
// never more than this beyond one record.
inline constexpr size_t kPullBudget = 32u * 1024u * 1024u;

// The reason kept for a record that a receiver refused as too large even
// alone (an answer 413 to a push of that one record): a relay of an earlier
// version, which reads less than the largest record that a route writes, or
// the cloud. The record stays pending and goes again at the pace of refused
// records.
inline constexpr std::string_view kTooLargeForRelayText =
    "enregistrement trop volumineux pour le relais (413 : corps de requête trop grand)";
inline constexpr std::string_view kTooLargeForCloudText =
    "enregistrement trop volumineux pour le cloud (413 : corps de requête trop grand)";

// How many records a pull asks for at a time, for the pages after the cursor
// as for the look-back's fetch by ids, sized from the bytes per record of the
// pages already read: pages of about half the budget, a full page while the
// records stay small, one record when one alone passes the budget. A page
// grows at most twofold from one to the next. An answer cut at the read
// limit tells how many of its records fit (those read whole are kept by the
// pages after the cursor); a page of several records that the cloud fails
// (a server error, a time-out while it arrived) is asked again with a quarter
// of its records, and later pages stay under half its estimated size; that
// ceiling doubles after every kCeilingGrowBackPages pages read without a
// failure, and goes once it passes the budget, so that a passing failure of
// the cloud does not keep the pages small for good. One pacer is kept per
// commerce and database file from one cycle to the next.
class PullPacer {
  public:
    PullPacer();
    uint32_t records() const { return records_; }
    // The largest answer read: the budget, or a one-record answer of any
    // size that the cloud client reads.
    size_t read_limit() const;
    // After a page of `n` records read in `bytes`.
    void after_page(size_t n, size_t bytes);
    // After an answer cut at the read limit, of which `whole` records were
    // read in `bytes`: at most that many records from now on, one when none
    // was whole. False when the pacer already asked for one record (which
    // nothing smaller can carry).
    [[nodiscard]] bool after_cut(size_t whole, size_t bytes);
    // After the cloud failed a page of records(): false when that was one
    // record.
    [[nodiscard]] bool after_failure();
    // Takes the budget that pacers use now (kPullBudget, or the tests' own).
    void refresh_budget();

  private:
    // The records of a page of about half the budget (and half the size of
    // a page that the cloud failed) at `record_bytes` per record.
    size_t target(size_t record_bytes) const;

    // Pages read without a failure before a ceiling doubles.
    static constexpr uint32_t kCeilingGrowBackPages = 8;

    size_t budget_;
    uint32_t records_;
    size_t ceiling_ = 0;           // estimated bytes of the smallest page that the cloud failed; 0: none
    uint32_t failed_records_ = 0;  // records of a failed page whose bytes are not known yet
    uint32_t pages_under_ceiling_ = 0;  // pages read since the ceiling last moved
};

// The failure of a pull that cannot read even one record: the record at
// `where` (the position after which it comes, or its id) passes `limit`
// bytes alone.
std::string record_too_large_text(std::string_view where, size_t limit);

// For tests: the budget that the next pacers use instead of kPullBudget (0:
// kPullBudget again), so that a small journal shows what a large one does.
void set_pull_budget_for_tests(size_t bytes);

// For tests: the most bytes of a push body instead of sync::kPushBodyBytes
// (0: that again), so that small photos show what large ones do.
void set_push_body_bytes_for_tests(size_t bytes);

// A cycle sends push pages one after the other while records are due and
// each page goes through, for this long at most: then its pull runs, and the
// next cycle goes on with the backlog.
inline constexpr std::chrono::seconds kPushTimeBound{20};
// How long a request waits for the cycle that it asked for its commerce
// before it goes on from what the database holds: the request answers well
// within its route's time-out, and the cycle goes on without it.
inline constexpr std::chrono::seconds kOnDemandWaitBound{3};

// Each cycle looks back this long before its cursor (a record stamped when
// its transaction started can show up after later ones were pulled): it asks
// for the ids and reception times of that span's records and fetches whole
// only those not settled here.
inline constexpr std::chrono::minutes kPullLookBack{2};

// The failure of a cycle that a swap of the database file (a restore) cut
// short before its next cloud call, of one that did not start because a swap
// waited or ran (its starter does not wait for the restore), and of one that
// did not start because the file it was meant for had been replaced meanwhile.
inline constexpr std::string_view kSyncInterruptedText =
    "synchronisation interrompue : restauration de la base en cours";
inline constexpr std::string_view kSyncPostponedText =
    "synchronisation reportée : restauration de la base en cours";
inline constexpr std::string_view kSyncFileReplacedText =
    "synchronisation non lancée : la base a été remplacée par une restauration";
// The failure of a cycle that did not start because another cycle of the
// commerce ran or waited for its turn, when its starter does not wait
// (SyncCycleOptions::wait_for_turn).
inline constexpr std::string_view kSyncBusyText =
    "synchronisation non lancée : un autre cycle de ce commerce est en cours";
// The failure, for a request, of a cycle that waits for one of the server's
// commerce threads (every one is taken): it runs once one frees.
inline constexpr std::string_view kSyncQueuedText =
    "synchronisation différée : tous les fils de synchronisation du serveur sont occupés";

// Whether a request's cycle failed only in that it runs later (kSyncBusyText,
// kSyncQueuedText): the cycles log that once per cycle, not per request.
bool sync_deferred(std::string_view failure);

// Nothing on success, else the failure text, ready to be logged or shown.
using SyncCycleOutcome = std::expected<void, std::string>;

// What one cycle did, for the starters that log it.
struct SyncCycleReport {
    size_t pending = 0;                     // records listed for the push
    size_t accepted = 0;                    // ids marked synced
    size_t rejected = 0;                    // records the receiver refused
    std::optional<std::string> push_error;  // a push that failed (the pull may still have run)
    size_t pages = 0;                       // pulled pages applied
    size_t pulled = 0;                      // records of those pages and of the look-back
    size_t caught_up = 0;                   // records of the look-back fetched whole and applied
    bool waited = false;                    // another cycle of the commerce ran first
    bool busy = false;                      // it did not start: another cycle of the commerce had the turn
    bool apply_failed = false;              // the cycle failed while applying a page
    bool interrupted = false;               // a swap of the file cut it short or kept it from starting
    bool push_unfinished = false;           // its push bound ended its pushes while records went through
    bool pull_unfinished = false;           // should_stop ended its pull after a full page
};

struct SyncCycleOptions {
    // A failed push is kept in the report and the pull still runs (the
    // materialisation task); otherwise a failed push ends the cycle.
    bool pull_after_failed_push = false;
    // Asked between pages: true ends the pull early (the server stops); the
    // pages already applied keep their cursor, the cycle still succeeds.
    std::function<bool()> should_stop{};
    // The number of the file (FileGate::file_number) on which the starter
    // chose to run this cycle: a cycle that finds another file in its place
    // once it may start (a restore came in between) does not run. None: the
    // cycle runs on the file it finds.
    std::optional<uint64_t> file_number{};
    // How long the cycle goes on sending push pages while records are due
    // (one page is always sent): the background tasks take the whole bound;
    // a cycle that a request runs before its answer takes a short one, and
    // leaves the rest of a backlog to the background.
    std::chrono::milliseconds push_time_bound{kPushTimeBound};
    // Whether the cycle waits for its turn when another cycle of the commerce
    // runs or waits for it: a thread of its own (a background task) may
    // wait; a request's thread does not, and its cycle then ends at once
    // with kSyncBusyText (report.busy), the running cycle doing the work.
    // Starters that wait go before those that do not, so that a stream of
    // requests never keeps a background cycle from its turn.
    bool wait_for_turn = true;
};

// Asked by a cycle before each of its cloud calls: when a swap of the file
// waits, the cycle is marked interrupted and ends with kSyncInterruptedText,
// so that the restore waits for the call under way and one page's apply
// (and, when the cloud is slower than that, gives up at its own limit).
[[nodiscard]] std::optional<std::string> sync_interrupted(const DbPool& pool, SyncCycleReport& report);

// Whether a cycle of the commerce runs on the pool, or a starter waits or
// asks for its turn.
bool sync_cycle_under_way(const DbPool& pool, std::string_view commerce_id);

// The push of a batch of pending records. Reads TARVENO_SYNC_RELAY_URL at
// every call: a non-empty value pushes through that relay (after the
// one-time check that it writes into this installation's cloud project),
// otherwise straight into the cloud journal. An empty batch sends nothing.
[[nodiscard]] CloudResult<PushResult> push_ops(const CloudClient& client, std::string_view access_token,
                                               const std::vector<PendingOp>& ops);

// One cycle of the commerce with the given cloud access token. One cycle runs
// at a time per commerce and database: a second starter waits for the
// running one, then runs its own, or does not start (wait_for_turn). Holds no
// connection across a cloud call.
// The cursor only ever moves forward. The cycle holds the pool's gate from
// start to end, so it runs wholly on one file: it does not run while a swap
// of the file runs or waits (kSyncPostponedText, without waiting), and when a
// swap arrives while it runs it ends before its next cloud call
// (kSyncInterruptedText), the pages already applied keeping their cursor.
[[nodiscard]] SyncCycleOutcome run_sync_cycle(DbPool& pool, const CloudClient& client,
                                              std::string_view commerce_id, std::string_view access_token,
                                              const SyncCycleOptions& options = {},
                                              SyncCycleReport* report = nullptr);

// Applies a commerce's own record that a route fetched apart from the pull
// (its newest "commerce" record, read for its join code), so that the
// commerce's row exists while a slow line still holds the download. The pull
// cursor does not move; the record is remembered as applied, as a pull would
// (the commerce's row keeps the newest write, so the older records that the
// pull brings later change nothing of it). Not while a swap of the file waits
// (kSyncPostponedText).
[[nodiscard]] SyncCycleOutcome apply_commerce_record(DbPool& pool, const PendingOp& record);

}  // namespace tarveno

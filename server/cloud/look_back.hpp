// server/cloud/look_back.hpp
// The look-back of a pull: each cycle asks again for the records of the
// journal received shortly before its cursor (a cloud that stamps a record
// when its transaction starts can show it after later records were pulled),
// first by their ids and reception times only, and fetches whole those that
// this database has not settled. A memory of the window's known records, kept
// per commerce and database file for the life of the process, spares the ids
// when the cloud's count of the window matches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/cloud/client.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

// Switches the look-back off (false) or on again, for the whole process: the
// benchmarks measure what the look-back costs against a pull without it.
// Nothing else calls it; a server always runs with the look-back.
void set_pull_look_back(bool on);
// For the benchmarks too: false makes the look-back ask for its window's ids
// at every cycle, without first comparing the cloud's count of the window with
// the records known here.
void set_look_back_count(bool on);

struct WindowMemory;

// The look-back of one cycle, run by the cycle that holds the commerce's
// turn. It takes the commerce's window memory (forgotten unless it goes with
// the file that the pool serves and its stored cursor) and, whatever the
// outcome, leaves it with the cursor stored when the cycle ends.
class PullLookBack {
  public:
    PullLookBack(DbPool& pool, std::string_view commerce_id, const std::string& stored_cursor);
    ~PullLookBack();
    PullLookBack(const PullLookBack&) = delete;
    PullLookBack& operator=(const PullLookBack&) = delete;

    // Fetches and applies, in the journal's order, the window's records not
    // settled here; the cursor does not move. Nothing to do at the journal's
    // start, for a cursor whose time cannot be read, or when switched off.
    // Ends before its next cloud call when a swap of the file waits.
    // The records are fetched as many at a time as `pacer` asks for.
    [[nodiscard]] SyncCycleOutcome run(const CloudClient& client, std::string_view access_token, PullPacer& pacer,
                                       SyncCycleReport& report);
    // Remembers the records of a page pulled after the cursor and applied.
    void note_page(const PulledPage& page);

  private:
    DbPool& pool_;
    std::string commerce_id_;
    std::string stored_;
    std::shared_ptr<WindowMemory> memory_;
};

}  // namespace tarveno

// server/db_pool.hpp
// The connection pool: SQLite connections on the database file, one slot per
// worker thread (never fewer than four), each slot behind its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/lender.hpp"

namespace tarveno {

class DbPool;

// Opens at once the files that a pooled connection keeps (its database's
// write-ahead log and their shared memory, which SQLite would open at its
// first read) and keeps its temporary files (sorts, temporary tables, the
// journals of statements and savepoints) in memory: from then on it never
// needs another descriptor, so that no request fails for want of one when
// the process has none left.
void take_files_up_front(db::Connection& conn);

// Exclusive hold on one slot; the slot is freed when the lease ends.
class ConnLease {
  public:
    ConnLease() = default;
    ConnLease(ConnLease&&) noexcept = default;
    ConnLease& operator=(ConnLease&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = other.slot_;
            index_ = other.index_;
            lock_ = std::move(other.lock_);
        }
        return *this;
    }
    ~ConnLease() { release(); }

    db::Connection& operator*() const { return *slot_->conn; }
    db::Connection* operator->() const { return slot_->conn.get(); }
    db::Connection& conn() const { return *slot_->conn; }
    size_t slot_index() const { return index_; }
    // Replaces the slot's connection (restore only); what was kept of the
    // old connection's database goes with it.
    void replace(std::unique_ptr<db::Connection> conn) {
        if (conn) take_files_up_front(*conn);
        slot_->conn = std::move(conn);
        slot_->device_key.reset();
    }
    // The device signing key read through this slot's connection, kept until
    // the connection is replaced (see server/http/device.hpp).
    std::optional<std::string>& device_key() const { return slot_->device_key; }

  private:
    friend class DbPool;
    struct Slot {
        std::mutex lock;
        std::unique_ptr<db::Connection> conn;
        std::optional<std::string> device_key;
    };
    // A lease counts itself among what its thread holds (db::held_on_this_thread).
    ConnLease(Slot* slot, size_t index, std::unique_lock<std::mutex> lock)
        : slot_(slot), index_(index), lock_(std::move(lock)) {
        ++db::held_on_this_thread();
    }
    void release() {
        if (!lock_.owns_lock()) return;
        lock_.unlock();
        --db::held_on_this_thread();
    }
    Slot* slot_ = nullptr;
    size_t index_ = 0;
    std::unique_lock<std::mutex> lock_;
};

// The synchronisation cycles of a database file and the swap that replaces
// that file exclude each other, so that a cycle never writes into a file it
// did not start on. Cycles enter shared: those of different commerces run side
// by side. A swap enters alone once the cycles under way have left, and from
// the moment it waits no new cycle enters (a cycle that comes meanwhile does
// not wait: it skips its turn), so that a steady stream of cycles cannot keep
// a restore waiting and no caller of a cycle waits for a restore. A swap
// waits for the cycles under way only up to a limit, and leaves without
// having entered when it passes. Each file that the pool serves has a number
// of its own, never given twice in the process; a swap that replaced the file
// gives it a new one as it leaves, so that what a process remembers about a
// file's synchronisation can tell which file it belongs to.
class FileGate {
  public:
    using Clock = std::chrono::steady_clock;

    FileGate();
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;

    // A cycle's hold, from its start to its end.
    class CycleHold {
      public:
        CycleHold(CycleHold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        CycleHold& operator=(CycleHold&&) = delete;
        ~CycleHold();

      private:
        friend class FileGate;
        explicit CycleHold(FileGate* gate) : gate_(gate) {}
        FileGate* gate_;
    };

    // A swap's hold: no cycle runs while it lasts.
    class SwapHold {
      public:
        SwapHold(SwapHold&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)),
              cycles_met_(other.cycles_met_),
              waited_(other.waited_),
              replaced_(other.replaced_) {}
        SwapHold& operator=(SwapHold&&) = delete;
        ~SwapHold();

        // The cycles under way when the swap arrived, and how long it waited for them.
        size_t cycles_met() const { return cycles_met_; }
        std::chrono::milliseconds waited() const { return waited_; }
        // The pool serves another file from now on: it gets its new number
        // when the hold ends.
        void file_replaced() { replaced_ = true; }
        bool holds(const FileGate& gate) const { return gate_ == &gate; }

      private:
        friend class FileGate;
        SwapHold(FileGate* gate, size_t cycles_met, std::chrono::milliseconds waited)
            : gate_(gate), cycles_met_(cycles_met), waited_(waited) {}
        FileGate* gate_;
        size_t cycles_met_;
        std::chrono::milliseconds waited_;
        bool replaced_ = false;
    };

    // Holds the gate with the other cycles; none while a swap runs or waits
    // (never waits).
    std::optional<CycleHold> try_enter_cycle();
    // Stops new cycles from entering, waits for those under way to leave, then
    // holds the gate alone; none when they are still under way at `until`
    // (new cycles may then enter again). `on_wait` is told how many cycles it
    // waits for, before it waits (not called when none is under way).
    std::optional<SwapHold> enter_swap_until(Clock::time_point until,
                                             const std::function<void(size_t cycles)>& on_wait = {});
    // The same without a limit (where nothing else can hold the gate for long).
    SwapHold enter_swap(const std::function<void(size_t cycles)>& on_wait = {});
    // A swap waits or runs: a cycle under way ends at its next step.
    bool swap_waiting() const;
    // The number of the file that the pool serves now.
    uint64_t file_number() const { return file_number_.load(); }

  private:
    void leave_cycle();
    void leave_swap(bool replaced);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    size_t cycles_ = 0;
    size_t swaps_waiting_ = 0;
    bool swapping_ = false;
    std::atomic<uint64_t> file_number_;
};

class DbPool {
  public:
    // Takes the first (already migrated) connection into slot 0 and opens
    // more on the path, up to one slot per worker thread and at least four.
    // Never fails; a refused open shrinks the pool.
    static std::shared_ptr<DbPool> open_database(std::unique_ptr<db::Connection> first,
                                                 const std::string& path, size_t workers = 4);

    // One free slot, without waiting when one is free: on a worker thread its
    // own slot first, then the first free in slot order; else waits on slot 0.
    ConnLease acquire_connection();
    // Every slot, in slot order, each with a blocking wait.
    std::vector<ConnLease> lock_all_slots();
    // Reopens every held slot but slot 0 on the path, never creating the
    // file: a slot whose open fails keeps what it holds and a line is logged.
    static void open_connection(std::vector<ConnLease>& held, const std::string& path);

    size_t size() const { return slots_.size(); }
    // The gate that the synchronisation cycles and the swap of the file pass.
    FileGate& gate() { return gate_; }
    const FileGate& gate() const { return gate_; }
    // Callers waiting for slot 0 right now (lets tests see a waiter arrive).
    size_t waiting() const { return waiting_.load(); }

  private:
    std::vector<std::unique_ptr<ConnLease::Slot>> slots_;
    std::atomic<size_t> waiting_{0};
    FileGate gate_;
};

// Lends the pool's connections one step at a time (see core/base/lender.hpp).
db::ConnectionLender pool_lender(DbPool& pool);

// kOpenFlags without SQLITE_OPEN_CREATE: for files that must already exist.
inline constexpr int kOpenExistingFlags = db::kOpenFlags & ~0x4;

// Opens a connection with the pool's flags, then the WAL batch, foreign keys
// and temporary files in memory.
[[nodiscard]] Result<std::unique_ptr<db::Connection>> open_pooled_connection(const std::string& path,
                                                                             int flags = db::kOpenFlags);

}  // namespace tarveno

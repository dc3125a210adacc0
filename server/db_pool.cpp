/*
 * Shares a fixed set of SQLite connections between threads and guards the moment when the database
 * file is replaced. Each slot has its own mutex, and a lease holds that mutex for as long as the
 * connection is in use. The gate is separate: many cycles may be inside it together, but a swap
 * enters alone, once they have left. Replacing the file's connections means locking all the slots,
 * then reopening them while the leases are held.
 */
#include "server/db_pool.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "server/http/runtime.hpp"

namespace tarveno {

namespace {

// Numbers of the files served, never given twice in the process.
std::atomic<uint64_t> g_file_numbers{0};

uint64_t next_file_number() { return ++g_file_numbers; }

}  // namespace

FileGate::FileGate() : file_number_(next_file_number()) {}

FileGate::CycleHold::~CycleHold() {
    // A hold with no gate has nothing to give back.
    if (gate_) gate_->leave_cycle();
}

FileGate::SwapHold::~SwapHold() {
    if (gate_) gate_->leave_swap(replaced_);
}

std::optional<FileGate::CycleHold> FileGate::try_enter_cycle() {
    std::lock_guard hold(lock_);
    // A swap that only waits already turns cycles away; otherwise a steady flow of them could keep
    // the count above zero and the swap would never enter.
    if (swapping_ || swaps_waiting_ > 0) return std::nullopt;
    ++cycles_;
    return CycleHold(this);
}

std::optional<FileGate::SwapHold> FileGate::enter_swap_until(Clock::time_point until,
                                                             const std::function<void(size_t cycles)>& on_wait) {
    const auto start = Clock::now();
    std::unique_lock hold(lock_);
    // Counted before the lock is let go for on_wait, which is what keeps new cycles out during
    // that call.
    ++swaps_waiting_;
    const size_t met = cycles_;
    if (met > 0 && on_wait) {
        // No cycle enters meanwhile: those under way can only leave.
        hold.unlock();
        // Called without the lock, so that the callback may use the gate and cycles can leave
        // while it runs.
        on_wait(met);
        hold.lock();
    }
    auto free = [this] { return cycles_ == 0 && !swapping_; };
    if (until == Clock::time_point::max()) {
        changed_.wait(hold, free);
    } else if (!changed_.wait_until(hold, until, free)) {
        // Time ran out: the swap withdraws its claim, and cycles may enter again if no other swap
        // waits or runs.
        --swaps_waiting_;
        hold.unlock();
        changed_.notify_all();
        return std::nullopt;
    }
    --swaps_waiting_;
    // Set under the same lock as the decrement, so no cycle can slip in between waiting and
    // swapping. The hold reports the cycles met on arrival and the time waited, on_wait included.
    swapping_ = true;
    return SwapHold(this, met, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

FileGate::SwapHold FileGate::enter_swap(const std::function<void(size_t cycles)>& on_wait) {
    // Without a deadline the wait ends only by entering, so the optional always holds a value
    // here.
    return std::move(*enter_swap_until(Clock::time_point::max(), on_wait));
}

bool FileGate::swap_waiting() const {
    std::lock_guard hold(lock_);
    return swapping_ || swaps_waiting_ > 0;
}

void FileGate::leave_cycle() {
    std::lock_guard hold(lock_);
    // Only the last cycle out wakes the swaps, since none can enter while the count is above zero.
    if (--cycles_ == 0) changed_.notify_all();
}

void FileGate::leave_swap(bool replaced) {
    {
        std::lock_guard hold(lock_);
        // Before any cycle can enter: the first cycle on the new file finds
        // its new number.
        if (replaced) file_number_.store(next_file_number());
        swapping_ = false;
    }
    changed_.notify_all();
}

// Makes the connection open its files now instead of at its first query. The result is ignored, so
// a failure here does not refuse the connection.
void take_files_up_front(db::Connection& conn) {
    // Reading the schema's version opens the log and the shared memory.
    (void)conn.exec("PRAGMA temp_store = MEMORY; PRAGMA schema_version;");
}

Result<std::unique_ptr<db::Connection>> open_pooled_connection(const std::string& path, int flags) {
    TV_TRY_ASSIGN(auto conn, db::Connection::open(path, flags));
    db::apply_wal_pragmas(*conn);
    db::enable_foreign_keys(*conn);
    take_files_up_front(*conn);
    return conn;
}

std::shared_ptr<DbPool> DbPool::open_database(std::unique_ptr<db::Connection> first,
                                              const std::string& path, size_t workers) {
    // At least four connections are wanted, the caller's own being slot 0. The first refusal ends
    // the loop: if attempt 2 fails, the pool works with two slots.
    const size_t wanted = std::max<size_t>(4, workers);
    db::enable_foreign_keys(*first);
    take_files_up_front(*first);
    auto pool = std::make_shared<DbPool>();
    auto slot0 = std::make_unique<ConnLease::Slot>();
    slot0->conn = std::move(first);
    pool->slots_.push_back(std::move(slot0));
    for (size_t attempt = 1; attempt < wanted; ++attempt) {
        auto conn = open_pooled_connection(path);
        if (!conn) {
            log_line("db", "connexion " + std::to_string(attempt) + " du pool refusée (" + conn.error().text +
                               ") \xE2\x80\x94 pool réduit à " + std::to_string(pool->slots_.size()) +
                               " connexion(s).");
            break;
        }
        auto slot = std::make_unique<ConnLease::Slot>();
        slot->conn = std::move(*conn);
        pool->slots_.push_back(std::move(slot));
    }
    log_line("db", "pool SQLite : " + std::to_string(pool->slots_.size()) + " connexion(s) WAL.");
    return pool;
}

ConnLease DbPool::acquire_connection() {
    // A worker's own slot is free unless its thread already holds it (a
    // nested lease) or a restore drains the pool.
    if (auto worker = current_worker()) {
        // Workers beyond the slot count share homes: with 4 slots, worker 9 starts at slot 1.
        size_t home = *worker % slots_.size();
        std::unique_lock<std::mutex> lock(slots_[home]->lock, std::try_to_lock);
        if (lock.owns_lock()) return ConnLease(slots_[home].get(), home, std::move(lock));
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        std::unique_lock<std::mutex> lock(slots_[i]->lock, std::try_to_lock);
        if (lock.owns_lock()) return ConnLease(slots_[i].get(), i, std::move(lock));
    }
    // Every slot was taken, so the thread now blocks on slot 0; waiting_ counts the threads in
    // this state.
    ++waiting_;
    std::unique_lock<std::mutex> lock(slots_[0]->lock);
    --waiting_;
    return ConnLease(slots_[0].get(), 0, std::move(lock));
}

// The lender keeps a reference, so the pool must outlive it. Each use gets its own lease, returned
// when the use ends.
db::ConnectionLender pool_lender(DbPool& pool) {
    return db::ConnectionLender([&pool](const db::ConnectionLender::Use& use) {
        ConnLease lease = pool.acquire_connection();
        use(*lease);
    });
}

// Waits for each lease to come back. Slots are taken in index order, so two callers cannot each
// hold a slot the other needs. The calling thread must hold no lease itself, or it would wait for
// its own.
std::vector<ConnLease> DbPool::lock_all_slots() {
    std::vector<ConnLease> held;
    held.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
        std::unique_lock<std::mutex> lock(slots_[i]->lock);
        held.push_back(ConnLease(slots_[i].get(), i, std::move(lock)));
    }
    return held;
}

void DbPool::open_connection(std::vector<ConnLease>& held, const std::string& path) {
    // Starts at 1: slot 0 is not touched here. A slot whose reopening fails keeps the connection
    // it had, and the others are still tried.
    for (size_t i = 1; i < held.size(); ++i) {
        auto conn = open_pooled_connection(path, kOpenExistingFlags);
        if (!conn) {
            log_line("restore", "slot " + std::to_string(i) + " du pool non rouvert : " + conn.error().text);
            continue;
        }
        held[i].replace(std::move(*conn));
    }
}

}  // namespace tarveno

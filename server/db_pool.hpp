// server/db_pool.hpp
// The connection pool: SQLite connections on the database file, one slot per
// worker thread (never fewer than four), each slot behind its own mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/lender.hpp"

namespace tarveno {

class DbPool;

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
    // Callers waiting for slot 0 right now (lets tests see a waiter arrive).
    size_t waiting() const { return waiting_.load(); }

  private:
    std::vector<std::unique_ptr<ConnLease::Slot>> slots_;
    std::atomic<size_t> waiting_{0};
};

// Lends the pool's connections one step at a time (see core/base/lender.hpp).
db::ConnectionLender pool_lender(DbPool& pool);

// kOpenFlags without SQLITE_OPEN_CREATE: for files that must already exist.
inline constexpr int kOpenExistingFlags = db::kOpenFlags & ~0x4;

// Opens a connection with the pool's flags, then the WAL batch and foreign keys.
[[nodiscard]] Result<std::unique_ptr<db::Connection>> open_pooled_connection(const std::string& path,
                                                                             int flags = db::kOpenFlags);

}  // namespace tarveno

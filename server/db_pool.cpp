#include "server/db_pool.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "server/http/runtime.hpp"

namespace tarveno {

Result<std::unique_ptr<db::Connection>> open_pooled_connection(const std::string& path, int flags) {
    TV_TRY_ASSIGN(auto conn, db::Connection::open(path, flags));
    db::apply_wal_pragmas(*conn);
    db::enable_foreign_keys(*conn);
    return conn;
}

std::shared_ptr<DbPool> DbPool::open_database(std::unique_ptr<db::Connection> first,
                                              const std::string& path, size_t workers) {
    const size_t wanted = std::max<size_t>(4, workers);
    db::enable_foreign_keys(*first);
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
        size_t home = *worker % slots_.size();
        std::unique_lock<std::mutex> lock(slots_[home]->lock, std::try_to_lock);
        if (lock.owns_lock()) return ConnLease(slots_[home].get(), home, std::move(lock));
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        std::unique_lock<std::mutex> lock(slots_[i]->lock, std::try_to_lock);
        if (lock.owns_lock()) return ConnLease(slots_[i].get(), i, std::move(lock));
    }
    ++waiting_;
    std::unique_lock<std::mutex> lock(slots_[0]->lock);
    --waiting_;
    return ConnLease(slots_[0].get(), 0, std::move(lock));
}

db::ConnectionLender pool_lender(DbPool& pool) {
    return db::ConnectionLender([&pool](const db::ConnectionLender::Use& use) {
        ConnLease lease = pool.acquire_connection();
        use(*lease);
    });
}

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

#include "test_db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "db_pool.hpp"
#include "migrations.hpp"

namespace tarveno::testing {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    path_ = base / ("tarveno-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestDb::TestDb() : path_(dir_.file("test.db")) {
    auto conn = open_pooled_connection(path_);
    if (!conn) throw std::runtime_error("test db: " + conn.error().text);
    conn_ = std::move(*conn);
    auto r = run_core_migrations(*conn_);
    if (!r) throw std::runtime_error("migrations: " + r.error().text);
}

std::unique_ptr<db::Connection> TestDb::open_another() const {
    auto conn = open_pooled_connection(path_);
    if (!conn) throw std::runtime_error("test db: " + conn.error().text);
    return std::move(*conn);
}

}  // namespace tarveno::testing

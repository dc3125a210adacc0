#include "tests/support/test_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "server/db_pool.hpp"
#include "core/base/migrations.hpp"
#include "tests/support/schema_key.hpp"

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

namespace {

// Migrating a new database rebuilds many tables, which is slow under the
// sanitizers; each test process therefore copies a migrated template kept in
// the build folder. Its name carries a hash of every source file that builds
// the schema (tests/support/schema_key.cmake), plus the SQLite version here,
// so that no change to the steps or to their runner reuses a stale template.
std::string migrated_template() {
    std::filesystem::path base(TARVENO_TEST_SCHEMA_PATH);
    std::string path = base.parent_path() / (base.stem().string() + "-sqlite" + sqlite3_libversion() + ".db");
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(base.parent_path());
    std::string building = path + ".building-" + std::to_string(::getpid());
    std::filesystem::remove(building);
    {
        auto conn = open_pooled_connection(building);
        if (!conn) throw std::runtime_error("test db: " + conn.error().text);
        auto r = run_core_migrations(**conn);
        if (!r) throw std::runtime_error("migrations: " + r.error().text);
        // Back to a single file, so that a plain copy holds everything.
        (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
    }
    std::filesystem::rename(building, path);  // atomic: parallel test processes race harmlessly
    return path;
}

}  // namespace

void copy_migrated_database(const std::string& path) {
    std::filesystem::copy_file(migrated_template(), path);
}

TestDb::TestDb() : path_(dir_.file("test.db")) {
    copy_migrated_database(path_);
    auto conn = open_pooled_connection(path_);
    if (!conn) throw std::runtime_error("test db: " + conn.error().text);
    conn_ = std::move(*conn);
    // Runs no step on the copy; it only proves the copy is complete.
    auto r = run_core_migrations(*conn_);
    if (!r) throw std::runtime_error("migrations: " + r.error().text);
}

std::unique_ptr<db::Connection> TestDb::open_another() const {
    auto conn = open_pooled_connection(path_);
    if (!conn) throw std::runtime_error("test db: " + conn.error().text);
    return std::move(*conn);
}

}  // namespace tarveno::testing

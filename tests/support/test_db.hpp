// tests/support/test_db.hpp
// Fresh databases for tests: a temporary directory removed at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/db.hpp"

namespace tarveno::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Writes at `path` a copy of a database that holds the whole schema.
void copy_migrated_database(const std::string& path);

// A database file in its own temporary directory, opened with the pool's
// settings and migrated to the whole schema.
class TestDb {
  public:
    TestDb();
    db::Connection& conn() { return *conn_; }
    const std::string& path() const { return path_; }
    // A further connection on the same file (WAL batch and foreign keys on).
    std::unique_ptr<db::Connection> open_another() const;

  private:
    TempDir dir_;
    std::string path_;
    std::unique_ptr<db::Connection> conn_;
};

}  // namespace tarveno::testing

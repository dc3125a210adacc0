// bench/support/scratch_db.hpp
// A migrated database file of the benchmark's own, in a temporary directory
// that goes with it, seeded by the benchmark's SQL.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"

namespace tarveno::bench {

// Stops the benchmark on a failed step of its setting up.
inline void check(const Status& s) {
    if (!s) throw std::runtime_error(s.error().text);
}

class ScratchDb {
  public:
    ScratchDb(const std::string& name, std::string_view seed_sql) {
        dir_ = std::filesystem::temp_directory_path() /
               ("tarveno-bench-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto conn = open_pooled_connection((dir_ / "bench.db").string());
        if (!conn) throw std::runtime_error(conn.error().text);
        conn_ = std::move(*conn);
        check(run_core_migrations(*conn_));
        check(conn_->exec(seed_sql));
    }
    ~ScratchDb() {
        conn_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDb(const ScratchDb&) = delete;
    ScratchDb& operator=(const ScratchDb&) = delete;

    db::Connection& conn() { return *conn_; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<db::Connection> conn_;
};

}  // namespace tarveno::bench

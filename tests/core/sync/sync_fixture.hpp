// tests/core/sync/sync_fixture.hpp
// Fixture of the change-capture tests: a migrated database with two commerces,
// one account and a known device id, and helpers to read the outbox back.
#pragma once

#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/outbox.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

inline constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kNow = "2026-03-05T14:07:09.123456700+00:00";

class SyncFixture {
  public:
    SyncFixture();
    db::Connection& conn() { return db_.conn(); }
    TestDb& db() { return db_; }

    // Runs a batch of SQL, failing the test on error.
    void exec(const std::string& sql);
    // Every record of the outbox, pending or not, oldest first.
    std::vector<sync::PendingOp> all_ops();
    int64_t count(const std::string& sql);
    std::string text(const std::string& sql);

  private:
    TestDb db_;
};

}  // namespace tarveno::testing

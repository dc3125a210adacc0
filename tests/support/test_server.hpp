// tests/support/test_server.hpp
// The real HTTP stack in-process on 127.0.0.1 with a system-chosen port, over
// a fresh temporary database or a given database file: runtime threads,
// blocking pool, pool, state, router (the production table plus any extra
// routes) and layers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/cors.hpp"
#include "server/http/protection.hpp"
#include "server/http/router.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

struct TestServerOptions {
    // The database file to serve, opened and migrated as start-up does (created
    // when missing); it outlives the server, so a second server started on it
    // later finds what the first stored. Empty: a fresh copy of the migrated
    // schema in the server's own temporary directory.
    std::string db_path{};
    bool local = true;
    bool dev_open = false;
    std::string commerce_id{};
    CloudFacts cloud{};
    std::shared_ptr<CloudClient> cloud_client{};  // none: no cloud client in the state
    std::string web_dir{};                        // served when it names an existing directory
    CorsPolicy cors{};                            // same-origin unless set
    GuardLimits limits{};
    std::vector<Route> extra_routes{};  // mounted after the production table
    unsigned worker_threads = 4;
    unsigned blocking_threads = 8;
    // SQL run on the database before the server starts (tables a test needs).
    std::vector<std::string> setup_sql{};
};

class TestServer {
  public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const;
    AppState& state() { return *state_; }
    // The synchronisation cycle of the state (none at start): set it before
    // the requests that should run it.
    void set_sync_cycle(SyncCycleRunner runner) { state_->sync_cycle = std::move(runner); }
    const std::string& db_path() const { return db_path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Requests waiting for a request slot right now.
    size_t slot_waiters() const;
    // Bytes of the body budget that requests hold or have been granted.
    uint64_t body_bytes_held() const;
    // Runs SQL on a pooled connection; throws on failure.
    void exec(const std::string& sql);

  private:
    struct Runtime;
    TempDir dir_;
    std::string db_path_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace tarveno::testing

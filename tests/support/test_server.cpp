/*
 * Builds the complete server inside the test process and tears it down again. The constructor
 * prepares the database file, migrates it, hands the open connection to a pool and fills the
 * shared state; only then does it build the router on that state, bind the socket and start
 * serving. The accessors forward to the bound server, and exec borrows a connection from the same
 * pool that requests use. A failure while opening, running setup SQL or binding throws out of the
 * constructor, so a test never holds a half-started server. The destructor stops things in a fixed
 * order, ending with the background cycles that still need the pool.
 */
#include "tests/support/test_server.hpp"

#include <stdexcept>

#include "server/cloud/commerce_cycles.hpp"
#include "server/http/runtime.hpp"
#include "server/http/server.hpp"
#include "server/routes/route_table.hpp"
#include "server/startup.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

// Keeps the event loops and the HTTP server together. Members are destroyed in reverse order, so
// the server goes before the loops it was bound to, even when the constructor throws after
// binding.
struct TestServer::Runtime {
    Runtime(unsigned workers, unsigned blocking_threads) : loops(workers, blocking_threads) {}
    // The qualified name is needed: inside this struct, plain Runtime means the struct itself.
    tarveno::Runtime loops;
    std::unique_ptr<HttpServer> server;
};

// dir_ is declared before db_path_, so the temporary directory already exists when its file name
// is built here. It is created even when the caller gives a path, and it is destroyed after the
// state and the runtime.
TestServer::TestServer(TestServerOptions options)
    : db_path_(options.db_path.empty() ? dir_.file("server.db") : options.db_path) {
    // A caller's file is left as it is, so data from an earlier server on it stays. The copy
    // refuses to overwrite, which is no obstacle in a directory just created.
    if (options.db_path.empty()) copy_migrated_database(db_path_);
    // Runs for the template copy as well as for a given file, so both take the start-up path.
    auto first = open_and_migrate(db_path_);
    if (!first) throw std::runtime_error(first.error());
    // The migrated connection moves into the pool, so first must not be used after this line. The
    // pool is given the same thread count as the event loops below.
    auto pool = DbPool::open_database(std::move(*first), db_path_, options.worker_threads);
    state_->pool = pool;
    // Needs the pool set just above, since exec leases from it, and the migrated tables, which the
    // statements may refer to. Statements run in list order, and the first failure throws before
    // any port is opened.
    for (const auto& sql : options.setup_sql) exec(sql);
    state_->server_commerce.set(options.commerce_id);
    state_->cloud_facts = options.cloud;
    state_->cloud = options.cloud_client;
    state_->db_path = db_path_;
    state_->local = options.local;
    state_->dev_open = options.dev_open;

    runtime_ = std::make_unique<Runtime>(options.worker_threads, options.blocking_threads);
    StackOptions stack;
    stack.local = options.local;
    stack.web_dir = options.web_dir;
    // An empty path is tested first, then the directory itself. A path that doesn't exist gives
    // false here rather than an error, so the server starts without a site.
    stack.site_served = !options.web_dir.empty() && std::filesystem::is_directory(options.web_dir);
    stack.cors = options.cors;
    stack.limits = options.limits;
    // Port 0 asks the system for a free port, so test servers running in parallel don't collide;
    // port() tells which one was given. The router shares state_ with the test, which is how a
    // later set_sync_cycle reaches the requests. The extra routes and the stack options are moved
    // out and can't be read afterwards.
    auto server = HttpServer::bind(runtime_->loops, "127.0.0.1", 0,
                                   build_router(state_, std::move(options.extra_routes)), std::move(stack));
    if (!server) throw std::runtime_error(server.error());
    runtime_->server = std::move(*server);
    // The server is started before the loops run, and the destructor stops the two in the same
    // order.
    runtime_->server->start();
    runtime_->loops.start();
}

// Runs only for a fully built server, since a constructor that throws skips it; the pointers used
// here are therefore set.
TestServer::~TestServer() {
    runtime_->server->stop();
    runtime_->loops.stop();
    // The server is destroyed while the loops object still exists, though stopped. The pool
    // outlives both through state_, so the cycles can still be stopped on it below.
    runtime_->server.reset();
    // The cycles that its requests and sign-ins asked for end with the server.
    stop_commerce_cycles(*state_->pool);
}

// Reads the live server, so the value can change as soon as it is returned; a test that waits for
// a given count has to poll.
size_t TestServer::slot_waiters() const {
    return runtime_->server->slot_waiters();
}

uint64_t TestServer::body_bytes_held() const {
    return runtime_->server->body_bytes_held();
}

uint16_t TestServer::port() const {
    return runtime_->server->port();
}

// Serves both the constructor's setup SQL and the tests themselves. It takes a connection from the
// pool the server uses, so it competes with running requests for one.
void TestServer::exec(const std::string& sql) {
    ConnLease lease = state_->pool->acquire_connection();
    auto r = lease->exec(sql);
    // The message ends with the SQL text, which shows which statement of a setup list failed.
    if (!r) throw std::runtime_error("SQL de test : " + r.error().text + " : " + sql);
}

}  // namespace tarveno::testing

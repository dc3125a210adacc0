// server/app.hpp
// The start-up sequence: database repair, opening and migration, refusals of
// unsafe settings, the server's commerce, the application state, the HTTP
// stack, the listener and its banner.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/config.hpp"
#include "server/db_pool.hpp"
#include "server/http/server.hpp"

namespace tarveno {

// The oldest commerce's id, or empty (no commerce, or the query failed).
std::string first_commerce_id(DbPool& pool);

// Runs the start-up sequence and leaves the serve task on the runtime (the
// pool has a connection slot for each of its workers). Refusals and database
// failures stop the process; a listener failure comes back as its error text.
std::expected<std::unique_ptr<HttpServer>, std::string> run_server(ServerConfig config, Runtime& runtime);

}  // namespace tarveno

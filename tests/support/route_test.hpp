// tests/support/route_test.hpp
// The base of the route tests: the in-process test server on 127.0.0.1, the
// two ways a member gets in (a PIN or password sign-in over HTTP, or a local
// session put straight into the session map), GET and POST helpers, and reads
// and writes on the served database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno::testing {

// The header that carries a bearer token.
HeaderList bearer(const std::string& token);

class RouteTest : public ::testing::Test {
  protected:
    void TearDown() override;

    // A fresh copy of the migrated schema at `path`, opened as `conn`, for the
    // rows a test writes before the server serves that file.
    void create_database();
    // Starts the server (stopping the one running, if any).
    void start_server(TestServerOptions options = {});
    uint16_t port() const { return server->port(); }

    // One request on a connection of its own; a POST body is sent as JSON.
    HttpResponse get(const std::string& target, const HeaderList& who = {});
    HttpResponse post(const std::string& target, const std::string& body, const HeaderList& who = {});

    // Signs a member in through the local sign-in route: the session cookie's header.
    HeaderList sign_in(const std::string& account, const std::string& secret);
    // Puts a local session straight into the server's session map (no hashing
    // of a PIN on the way), standing on the membership's rights of now (the
    // membership must exist; it acts with the membership's role): its bearer
    // header.
    HeaderList local_session(const std::string& token, const MemberContext& member);

    // On a pooled connection of the running server. The first column of the
    // first row as a whole number (-1 when there is none) or as text ("<null>"
    // when there is none) or as a number; a failed query fails the test.
    int64_t count(const std::string& sql);
    std::string text(const std::string& sql);
    double number(const std::string& sql);
    // Runs SQL; throws on failure.
    void exec(const std::string& sql);

    // Sends `n` requests at once from as many threads (each request on its
    // own connection), released together; the answers in the order of `i`.
    static std::vector<HttpResponse> at_once(int n, const std::function<HttpResponse(int i)>& send);

    TempDir dir;
    std::string path = dir.file("server.db");
    std::unique_ptr<db::Connection> conn;  // the test's own connection to `path`, when it has one
    std::unique_ptr<TestServer> server;
};

}  // namespace tarveno::testing

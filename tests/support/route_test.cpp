/*
 * Runs route tests against an in-process server. A test may first fill a database through
 * create_database and conn, then calls start_server; requests, sessions and the SQL helpers all
 * need that running server. Requests go over HTTP to its port, while the SQL helpers reach its
 * database directly.
 */
#include "tests/support/route_test.hpp"

#include <latch>
#include <thread>

#include "server/db_pool.hpp"
#include "server/routes/guards.hpp"

namespace tarveno::testing {

HeaderList bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// Members of a derived fixture are destroyed before those of this base, so the server is stopped
// here while they still exist.
void RouteTest::TearDown() {
    server.reset();
}

void RouteTest::create_database() {
    copy_migrated_database(path);
    auto opened = open_pooled_connection(path);
    ASSERT_TRUE(opened) << opened.error().text;
    conn = std::move(*opened);
}

void RouteTest::start_server(TestServerOptions options) {
    // Without this the new server would be built while the old one was still running, since the
    // assignment destroys the old one last.
    server.reset();
    server = std::make_unique<TestServer>(std::move(options));
}

HttpResponse RouteTest::get(const std::string& target, const HeaderList& who) {
    return http_request(port(), "GET", target, who);
}

HttpResponse RouteTest::post(const std::string& target, const std::string& body, const HeaderList& who) {
    return post_json(port(), target, body, who);
}

HeaderList RouteTest::sign_in(const std::string& account, const std::string& secret) {
    auto r = post_json(port(), "/api/local/login",
                       "{\"account_id\":\"" + account + "\",\"secret\":\"" + secret + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.cookie("tarveno_local");
    if (!cookie.empty()) return {{"Cookie", cookie}};
    ADD_FAILURE() << "no session cookie";
    return {};
}

HeaderList RouteTest::local_session(const std::string& token, const MemberContext& member) {
    EXPECT_TRUE(insert_local_session(server->state(), token, member)) << "no membership " << member.membership_id;
    return bearer(token);
}

int64_t RouteTest::count(const std::string& sql) {
    auto lease = server->state().pool->acquire_connection();
    auto v = db::query_i64(*lease, sql);
    EXPECT_TRUE(v) << sql;
    // The outer test is for a failed query, the inner one for a missing value; both give -1, but
    // only the first fails the test.
    return v && *v ? **v : -1;
}

std::string RouteTest::text(const std::string& sql) {
    auto lease = server->state().pool->acquire_connection();
    auto v = db::query_text(*lease, sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : std::string("<null>");
}

double RouteTest::number(const std::string& sql) {
    auto lease = server->state().pool->acquire_connection();
    db::Stmt st = lease->prepare(sql);
    auto row = st.step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st.f64(0) : -1e9;
}

void RouteTest::exec(const std::string& sql) {
    server->exec(sql);
}

std::vector<HttpResponse> RouteTest::at_once(int n, const std::function<HttpResponse(int i)>& send) {
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated.
    std::vector<HttpResponse> answers(n);
    // The count must equal the number of threads: each waits here until the last has arrived, then
    // all send.
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = send(i);
        });
    }
    for (auto& t : threads) t.join();
    return answers;
}

}  // namespace tarveno::testing

// The real stack on 127.0.0.1: exact answers of the health route and of the
// frame (404, 405, 413, HEAD), security headers, the protection layer, the
// static site, the device cookie, and bad or slow clients.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/base/db.hpp"
#include "server/db_pool.hpp"
#include "server/http/device.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "core/base/log.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestServer;
using testing::TestServerOptions;

// The base for most servers here: only the mode is set, and each test adds to its own copy before
// it builds the server, which reads the options at construction. The mode shows in several answers
// below: outside local mode the device cookie ends in "; Secure" and the rate limit applies, while
// local mode adds counters to the health route.
TestServerOptions frame_options(bool local) {
    TestServerOptions o;
    o.local = local;
    return o;
}

// Handler that shows the device headers it received.
Response echo_device(AppState&, const Request& req) {
    // The answer is "identifier|flag", with "-" for a header that did not reach the handler, so
    // "abcdefgh-1|-" means a device already known. The tests cut it at the first "|", and the
    // identifiers they expect hold only letters, digits and hyphens.
    std::string body = std::string(req.header("x-tarveno-appareil").value_or("-")) + "|" +
                       std::string(req.header("x-tarveno-appareil-neuve").value_or("-"));
    Response r = Response::text(200, body);
    // Added rather than set, so that the test can see this cookie and the one of the device layer
    // side by side in one answer.
    if (req.query == "cookie=1") r.headers.add("set-cookie", "autre=1; Path=/");
    // Gives the answer a cache policy of its own, to show that the server's "no-store" under
    // "/api/" does not replace one that a handler chose.
    if (req.query == "cache=1") r.headers.set("cache-control", "max-age=60");
    return r;
}

// Answers with the number of body bytes the handler received. For a chunked request that is the
// decoded length, so the tests can tell a whole body from a cut one without sending it back.
Response body_size(AppState&, const Request& req) {
    return Response::text(200, std::to_string(req.body.size()));
}

const std::vector<std::string> kSecurityNames = {"x-content-type-options", "x-frame-options",
                                                 "referrer-policy", "permissions-policy"};

// Each header is compared as an optional, so an absent one fails like a wrong one. The checks are
// not fatal: one call reports all the headers that differ and the calling test goes on.
void expect_security_headers(const HttpResponse& r) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("permissions-policy"),
              "geolocation=(), microphone=(), payment=(), usb=(), camera=(self)");
}

TEST(HealthRoute, ShortAnswerOutsideLocalMode) {
    auto o = frame_options(false);
    // The address starts with a blank, yet the project name expected below is just "abcdefgh". The
    // flag is false, and the answer says "cloud":false although an address is given.
    o.cloud = CloudFacts{" https://abcdefgh.supabase.co", false};
    TestServer server(o);
    HttpClient client(server.port());
    // No session was created for this token. The health route must answer 200 all the same, with
    // the short form.
    HttpResponse r = client.get("/api/sante", {{"Authorization", "Bearer nimporte"}});
    EXPECT_EQ(r.status, 200);
    // Compared as a whole string, so the alphabetical order of the keys and the absence of spaces
    // are part of what is checked. A key added to the route's answer must be added here in its
    // place.
    EXPECT_EQ(r.body,
              "{\"cloud\":false,\"local\":false,\"materialise\":false,\"multi_commerce\":true,\"ok\":true,"
              "\"projet_cloud\":\"abcdefgh\",\"service\":\"tarveno-web-server\"}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    expect_security_headers(r);
    // The request named no forwarded protocol, so no HSTS is due, and this server has no web
    // directory, with which the content policy is expected (see the static site test).
    EXPECT_FALSE(r.header("strict-transport-security"));
    EXPECT_FALSE(r.header("content-security-policy"));
    auto cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie);
    // Only the end is compared because the identifier and its signature differ on each run.
    // Max-Age is 34,560,000 seconds, which is 400 days of 86,400 seconds.
    EXPECT_TRUE(cookie->ends_with("; HttpOnly; SameSite=Lax; Path=/; Max-Age=34560000; Secure")) << *cookie;
}

TEST(HealthRoute, DetailedAnswerInLocalModeWithCounters) {
    auto o = frame_options(true);
    o.cloud = CloudFacts{"https://projet.supabase.co", true};
    TestServer server(o);
    // Two unknown operations, then one open and one resolved conflict. Only the open one counts,
    // hence "sync_conflicts":1 beside "sync_unknown":2 in the expected answer.
    server.exec("INSERT INTO sync_unknown_ops (id) VALUES ('u1'), ('u2')");
    server.exec(
        "INSERT INTO sync_conflicts (id, commerce_id, kind, status) VALUES ('c1', 'C', 'k', 'open'), ('c2', "
        "'C', 'k', 'resolved')");
    HttpClient client(server.port());
    HttpResponse r = client.get("/api/sante");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        "{\"cloud\":true,\"cloud_configured\":true,\"local\":true,\"materialise\":true,\"multi_commerce\":"
        "true,"
        "\"ok\":true,\"projet_cloud\":\"projet\",\"service\":\"tarveno-web-server\",\"supabase\":\"https://"
        "projet.supabase.co\",\"sync_conflicts\":1,\"sync_unknown\":2}");
    auto cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie);
    // Max-Age comes last here: in local mode nothing follows it, whereas outside local mode the
    // cookie goes on with "; Secure".
    EXPECT_TRUE(cookie->ends_with("Max-Age=34560000")) << *cookie;
}

TEST(HealthRoute, CountersAreZeroWhenTheirTablesCannotBeRead) {
    TestServerOptions o;
    o.local = true;
    // With both tables gone the counting queries fail. The route must still answer 200 and show
    // zero for each counter, since a health check that fails with its counters would report a
    // living server as down.
    o.setup_sql = {"DROP TABLE sync_unknown_ops", "DROP TABLE sync_conflicts"};
    TestServer server(o);
    HttpClient client(server.port());
    HttpResponse r = client.get("/api/sante");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"supabase\":\"\",\"sync_conflicts\":0,\"sync_unknown\":0}"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"cloud_configured\":false"), std::string::npos);
}

TEST(HealthRoute, HeadGivesTheHeadersOfGetWithoutBody) {
    TestServer server(frame_options(false));
    HttpClient client(server.port());
    HttpResponse get = client.get("/api/sante");
    HttpRequest head;
    head.method = "HEAD";
    head.target = "/api/sante";
    HttpResponse h = client.send(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    // The length announced is that of the body GET would send, though none follows. If body bytes
    // did follow, the client would take them for the start of the next answer, which the last
    // request of this test would reveal.
    EXPECT_EQ(h.header("content-length"), std::to_string(get.body.size()));
    // Names only: the two requests carry no cookie, so each is given a device identifier of its
    // own and the cookie values differ.
    EXPECT_EQ(h.header_names(), get.header_names());
    ASSERT_TRUE(h.header("set-cookie"));  // the device layer ran
    // The connection is still usable afterwards.
    EXPECT_EQ(client.get("/api/sante").status, 200);
}

TEST(Frame, NotFoundAndMethodNotAllowed) {
    auto o = frame_options(false);
    auto ok = [](AppState&, const Request&) { return Response::text(200, "ok"); };
    // "/api/test/both" is registered under two methods to show that Allow gathers those of all the
    // routes on a path, and that GET brings HEAD with it: GET and PUT give "GET,HEAD,PUT".
    o.extra_routes = {{"POST", "/api/test/post", ok},
                      {"GET", "/api/test/both", ok},
                      {"PUT", "/api/test/both", ok},
                      {"DELETE", "/api/test/suppr/:email", ok}};
    TestServer server(o);
    HttpClient client(server.port());
    struct Case {
        const char* method;
        const char* target;
        int status;
        // Null means that the answer must carry no Allow header at all, which is the case of the
        // 404 answers.
        const char* allow;
    };
    // A path that no route matches gives 404, and a matched path with another method gives 405. A
    // final slash or upper-case letters make another path, a query does not count as part of it,
    // and a method unknown to HTTP such as BREW is treated like any other that the route lacks.
    const Case cases[] = {
        {"GET", "/api/ventes/", 404, nullptr},
        {"GET", "/API/SANTE", 404, nullptr},
        {"GET", "/", 404, nullptr},
        {"POST", "/api/inconnu?x=1", 404, nullptr},
        {"PATCH", "/api/sante", 405, "GET,HEAD"},
        {"POST", "/api/sante", 405, "GET,HEAD"},
        {"GET", "/api/test/post", 405, "POST"},
        {"DELETE", "/api/test/both", 405, "GET,HEAD,PUT"},
        {"GET", "/api/test/suppr/a", 405, "DELETE"},
        {"BREW", "/api/sante", 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        HttpResponse r = client.send(req);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header("content-type"));
        // Both branches need one type for the comparison, so the null pointer is turned into an
        // empty optional, which equals only an absent header.
        EXPECT_EQ(r.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
        EXPECT_FALSE(r.header("set-cookie"));  // the device layer never runs here
        expect_security_headers(r);
    }
}

TEST(Frame, BodyLimitAnswers413AfterTheDeviceLayer) {
    auto o = frame_options(true);
    // The third route field is its own body limit, here 10 bytes. The first route names none and
    // takes the default, which the next requests meet exactly.
    o.extra_routes = {{"POST", "/api/test/taille", body_size}, {"POST", "/api/test/petit", body_size, 10}};
    TestServer server(o);
    HttpClient client(server.port());
    // 2,097,152 bytes is 2 × 1024 × 1024 and still passes: the limit is inclusive. The request
    // after it has one byte more and is refused.
    HttpResponse at_limit = client.post("/api/test/taille", std::string(2'097'152, 'a'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, "2097152");

    HttpResponse over = client.post("/api/test/taille", std::string(2'097'153, 'a'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
    // Unlike the 404 and 405 answers, this one carries the device cookie: the path and method
    // matched a route, so the device layer had run before the body was refused.
    EXPECT_TRUE(over.header("set-cookie"));

    // A chunked body goes over the limit only once read.
    HttpClient chunked(server.port());
    HttpRequest req;
    req.method = "POST";
    req.target = "/api/test/petit";
    req.headers = {{"Transfer-Encoding", "chunked"}};
    // The chunk framing is written out by hand. Each chunk holds 6 bytes, below the limit of 10,
    // and only their sum of 12 passes it, so the server has to count across chunks.
    req.body = "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
    HttpResponse c = chunked.send(req);
    EXPECT_EQ(c.status, 413);
    // One chunk of 5 bytes stays under the limit. The handler reports 5, the decoded length, not
    // the 15 bytes that the framed text takes on the wire.
    req.body = "5\r\nabcde\r\n0\r\n\r\n";
    HttpResponse fine = chunked.send(req);
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.body, "5");
    // The server still serves after refusing bodies.
    EXPECT_EQ(HttpClient(server.port()).get("/api/sante").status, 200);
}

TEST(Frame, PercentDecodedParametersReachTheHandler) {
    auto o = frame_options(true);
    auto show = [](AppState&, const Request& req) {
        return Response::text(200, std::string(req.param("email")));
    };
    o.extra_routes = {{"GET", "/api/test/admins/:email", show}};
    TestServer server(o);
    HttpClient client(server.port());
    // "%2B" must come out as "+" and "%40" as "@". A plus sign turned into a space, as in form
    // data, would name another address.
    HttpResponse r = client.get("/api/test/admins/jean%2Bx%40exemple.fr");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "jean+x@exemple.fr");
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is "(" and cannot continue it. The
    // decoded parameter would not be valid UTF-8, so the request gets 400 and does not reach the
    // handler.
    HttpResponse bad = client.get("/api/test/admins/%C3%28");
    EXPECT_EQ(bad.status, 400);
}

TEST(SecurityHeaders, OnEveryAnswerWithHstsOnlyForHttps) {
    auto o = frame_options(false);
    o.extra_routes = {{"GET", "/api/test/echo", echo_device}};
    TestServer server(o);
    HttpClient client(server.port());
    struct Case {
        const char* proto;
        bool hsts;
    };
    // The protocol is compared without regard to case, and a null one sends no header at all. Only
    // a request that says it came over https gets the HSTS header.
    for (Case c : {Case{"https", true}, Case{"HTTPS", true}, Case{"http", false}, Case{nullptr, false}}) {
        HeaderList h;
        if (c.proto) h.emplace_back("X-Forwarded-Proto", c.proto);
        // One path with a route and one without, because the 404 answer must carry the same
        // headers as a served one.
        for (const char* target : {"/api/sante", "/api/inconnu"}) {
            HttpResponse r = client.get(target, h);
            expect_security_headers(r);
            EXPECT_EQ(r.header("strict-transport-security").has_value(), c.hsts) << target;
            if (c.hsts) {
                EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000; includeSubDomains");
            }
        }
    }
    // The handler's own "max-age=60" must survive. The path just below lies outside "/api/" and
    // gets no cache header at all.
    HttpResponse own = client.get("/api/test/echo?cache=1");
    EXPECT_EQ(own.header("cache-control"), "max-age=60");
    HttpResponse other = client.get("/ailleurs");
    EXPECT_EQ(other.status, 404);
    EXPECT_FALSE(other.header("cache-control"));
}

// The stream is a temporary, closed at the end of its statement, so the file is complete on disk
// when the function returns. Binary mode keeps the bytes as given, which matters to tests that
// compare whole bodies.
std::string write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(StaticSite, FilesAndIndexFallbackWith404) {
    testing::TempDir tmp;
    auto web = tmp.path() / "web";
    write_file(web / "index.html", "<html>app</html>");
    write_file(web / "assets" / "app.js", "console.log(1)");
    write_file(web / "docs" / "index.html", "<html>docs</html>");
    // Placed beside the web directory, not in it: this is the file that the targets with ".." try
    // to reach.
    write_file(tmp.path() / "secret.txt", "secret");
    auto o = frame_options(false);
    o.web_dir = web.string();
    TestServer server(o);
    HttpClient client(server.port());
    struct Case {
        const char* target;
        int status;
        const char* body;
        const char* type;
    };
    // A directory gives its index with or without the final slash. A path with no file gives the
    // root index with status 404, so that the application can still load and show its own page.
    // The three targets that climb out of the directory, plain or percent-encoded, must end in
    // that same fallback and not in the text "secret".
    const Case cases[] = {
        {"/", 200, "<html>app</html>", "text/html"},
        {"/assets/app.js", 200, "console.log(1)", "text/javascript"},
        {"/docs/", 200, "<html>docs</html>", "text/html"},
        {"/docs", 200, "<html>docs</html>", "text/html"},
        {"/clients/42", 404, "<html>app</html>", "text/html"},
        {"/api/inconnu", 404, "<html>app</html>", "text/html"},
        {"/api/ventes/", 404, "<html>app</html>", "text/html"},
        {"/../secret.txt", 404, "<html>app</html>", "text/html"},
        {"/%2e%2e/secret.txt", 404, "<html>app</html>", "text/html"},
        {"/assets/..%2f..%2fsecret.txt", 404, "<html>app</html>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = client.get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_FALSE(r.header("set-cookie"));
        // no-store only under "/api/", never on files
        EXPECT_EQ(r.header("cache-control").has_value(), std::string(c.target).starts_with("/api/"));
        EXPECT_FALSE(r.header("vary"));  // outside CORS
        EXPECT_TRUE(r.header("content-security-policy"));
        expect_security_headers(r);
    }
    // Routes still win over the site, and API answers carry the policy too.
    HttpResponse api = client.get("/api/sante");
    EXPECT_EQ(api.status, 200);
    EXPECT_TRUE(api.header("set-cookie"));
    EXPECT_TRUE(api.header("content-security-policy"));
    // The site's fallback must not hide a route: a known path asked with the wrong method is still
    // a 405, not the index page with 404, and it sets no device cookie.
    HttpResponse wrong = client.send(HttpRequest{"PATCH", "/api/sante", {}, ""});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_FALSE(wrong.header("set-cookie"));
}

// --- device layer ---------------------------------------------------------

struct DeviceFixture {
    // Starts a server whose only extra route echoes the device headers, so that the tests below
    // see what the device layer hands to a handler.
    explicit DeviceFixture(bool local = true) {
        auto o = frame_options(local);
        o.extra_routes = {{"GET", "/api/test/echo", echo_device}};
        server = std::make_unique<TestServer>(o);
    }
    // Asks for the key through the server's own pool, hence from the same database, so that the
    // tests can sign cookies that the server accepts. It works before the first request too, and
    // the connection goes back when the function returns.
    std::string key() {
        ConnLease lease = server->state().pool->acquire_connection();
        return device_signing_key(*lease);
    }
    std::unique_ptr<TestServer> server;
};

TEST(DeviceLayer, MintsAnIdentifierThenKnowsItByItsCookie) {
    DeviceFixture f(false);
    HttpClient client(f.server->port());
    // The client sends both device headers itself. A handler trusts them as the server's word, so
    // the layer must replace them: the answer has to be a new identifier with the flag "1", not
    // "forged|0".
    HttpResponse first = client.get("/api/test/echo?cookie=1",
                                    {{"X-Tarveno-Appareil", "forged"}, {"x-tarveno-appareil-neuve", "0"}});
    ASSERT_EQ(first.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.body, m, std::regex("([0-9a-f-]{36})\\|1")));
    std::string id = m[1];
    auto cookies = first.header_all("set-cookie");
    ASSERT_EQ(cookies.size(), 2u);  // the handler's own cookie is kept
    EXPECT_EQ(cookies[0], "autre=1; Path=/");
    std::string key = f.key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    // The cookie's value is the identifier, a dot and the signature of the identifier. Computing
    // it again here from the stored key ties the cookie to the identifier that the handler saw.
    std::string signed_id = id + "." + sign_device_id(key, id);
    EXPECT_EQ(cookies[1],
              "tarveno_appareil=" + signed_id + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=34560000; Secure");

    // The cookie is valid but the client also claims to be new. The flag must be removed, not
    // passed on, so the handler sees "-", and a known device is not sent its cookie again.
    HttpResponse again = client.get("/api/test/echo", {{"Cookie", "a=b; tarveno_appareil=" + signed_id},
                                                       {"x-tarveno-appareil-neuve", "1"}});
    EXPECT_EQ(again.body, id + "|-");
    EXPECT_FALSE(again.header("set-cookie"));
    EXPECT_EQ(f.key(), key);  // the stored key lasts
}

TEST(DeviceLayer, RefusedCookiesAndClientHeaderAdoption) {
    DeviceFixture f(true);
    std::string key = f.key();
    // One device in use and one revoked in two shops. A client may bring its old identifier in a
    // header, and these rows decide whether the server adopts it.
    f.server->exec(
        "INSERT INTO device_presence (commerce_id, client_key, revoked_at) VALUES "
        "('COM-1', 'web:connu-123456', NULL), ('COM-1', 'web:revoque-1234', '2026-01-01T00:00:00Z'), "
        "('COM-2', 'web:revoque-1234', '2026-01-02T00:00:00Z')");
    auto signed_by = [](const std::string& k, const std::string& id) {
        return id + "." + sign_device_id(k, id);
    };
    // The signature in upper case denotes the same bytes but is another text. It must be refused,
    // so that an identifier has only one valid cookie.
    std::string upper = sign_device_id(key, "abcdefgh-1");
    // toupper is undefined for negative values, which a plain char may hold, so the character goes
    // through unsigned char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string cookie;
        std::string client;
        std::string expect_id;  // empty: a new identifier
        // Kept apart from the identifier because an adopted one is not new and yet needs a cookie:
        // the client knew it but had no valid signature for it.
        bool new_cookie;
    };
    // The first row alone has a cookie that verifies and is left as it is. A right signature does
    // not help an identifier of a wrong length or with "_" in it. When the cookie fails, the
    // client header is tried: the listed device keeps its identifier, while the revoked, unknown
    // and malformed ones get a new one.
    const Case cases[] = {
        {signed_by(key, "abcdefgh-1"), "", "abcdefgh-1", false},
        {signed_by(key, "abcdefg"), "", "", true},             // 7 characters
        {signed_by(key, std::string(65, 'a')), "", "", true},  // 65 characters
        {signed_by(key, "abcd_efgh"), "", "", true},           // "_"
        {"abcdefgh-1." + upper, "", "", true},                 // upper-case signature
        {signed_by("une-autre-cle-de-signature", "abcdefgh-1"), "", "", true},
        {"sans-point", "", "", true},
        {signed_by("une-autre-cle-de-signature", "connu-123456"), "connu-123456", "connu-123456", true},
        {"", "connu-123456", "connu-123456", true},
        {"", "revoque-1234", "", true},
        {"", "inconnu-1234", "", true},
        {"", "connu_123456", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookie + " / " + c.client);
        // A new client for each case, so that nothing from the connection of the previous one can
        // weigh on the answer.
        HttpClient client(f.server->port());
        HeaderList h;
        if (!c.cookie.empty()) h.emplace_back("Cookie", "tarveno_appareil=" + c.cookie);
        if (!c.client.empty()) h.emplace_back("x-tarveno-client", c.client);
        HttpResponse r = client.get("/api/test/echo", h);
        ASSERT_EQ(r.status, 200);
        std::string id = r.body.substr(0, r.body.find('|'));
        std::string new_flag = r.body.substr(r.body.find('|') + 1);
        if (c.expect_id.empty()) {
            // The pattern is that of a random UUID, version 4: the third group starts with 4 and
            // the fourth with 8, 9, a or b.
            EXPECT_TRUE(std::regex_match(
                id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
            EXPECT_EQ(new_flag, "1");
        } else {
            EXPECT_EQ(id, c.expect_id);
            // An identifier taken from the client header is not announced as new to the handler,
            // even though a cookie goes out with the same answer.
            EXPECT_EQ(new_flag, "-");
        }
        auto cookie = r.header("set-cookie");
        EXPECT_EQ(cookie.has_value(), c.new_cookie);
        if (cookie) {
            // Whatever signed the refused cookie, the new one is signed with the server's own key,
            // as computed here.
            EXPECT_EQ(*cookie, "tarveno_appareil=" + signed_by(key, id) +
                                   "; HttpOnly; SameSite=Lax; Path=/; Max-Age=34560000");
        }
    }
}

// The signature is HMAC-SHA-256 in lower-case hexadecimal, checked against
// known answers (RFC 4231 case 2, and a cookie of this server's shape) rather
// than against the function under test.
TEST(DeviceLayer, CookieSignatureKnownAnswers) {
    EXPECT_EQ(sign_device_id("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::string key = "cle-de-signature-0123456789";
    const std::string cookie = "abcdefgh-1.fc061c64bdcd1cc3f30d9449f74460a57745ad10aeee8c98b19c81ab1df34f65";
    // Verification returns the part before the dot when the signature fits. The same cookie under
    // another key gives nothing, not an identifier to be checked later.
    EXPECT_EQ(verify_device_id(key, cookie), "abcdefgh-1");
    EXPECT_EQ(verify_device_id("autre-cle-de-signature-0123", cookie), std::nullopt);
}

TEST(DeviceLayer, SigningKeyFromTheEnvironmentWhenLongEnough) {
    DeviceFixture f(true);
    // Read first, while the variable is not set by this test, to have the stored key to compare
    // with.
    std::string stored = f.key();
    ::setenv("TARVENO_DEVICE_SECRET", "  123456789012345 ", 1);  // 15 bytes once trimmed
    // 15 bytes are too few, so the stored key is used, and the blanks around them do not count
    // towards the length. The check is not fatal on purpose of order: the variable belongs to the
    // whole process and has to be unset before the test ends.
    EXPECT_EQ(f.key(), stored);
    ::setenv("TARVENO_DEVICE_SECRET", "\t1234567890123456 \n", 1);
    // Exactly 16 bytes are enough, and the key is the trimmed text. The variable is read at each
    // call, since the change shows without a new server.
    EXPECT_EQ(f.key(), "1234567890123456");
    ::unsetenv("TARVENO_DEVICE_SECRET");
    // Once the variable is gone the former key is back: the one from the environment was used but
    // not written over the stored one.
    EXPECT_EQ(f.key(), stored);
}

TEST(DeviceLayer, WithoutItsTableEachRequestStillGetsAnIdentifier) {
    TestServerOptions o;
    o.local = true;
    o.extra_routes = {{"GET", "/api/test/echo", echo_device}};
    // Neither the signing key's table nor the device list can be read.
    o.setup_sql = {"DROP TABLE server_secrets", "DROP TABLE device_presence"};
    TestServer server(o);
    HttpClient client(server.port());
    // This identifier would be adopted if the device list showed it in use. The list cannot be
    // read, so it is treated as unknown and the handler sees a new one, flagged "1".
    HttpResponse r = client.get("/api/test/echo", {{"x-tarveno-client", "connu-123456"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("|1"));
    auto cookie = r.header("set-cookie");
    ASSERT_TRUE(cookie);
    // No key can be stored: the next request's cookie does not verify and it
    // gets a new identifier of its own.
    std::string pair = cookie->substr(0, cookie->find(';'));
    HttpResponse again = client.get("/api/test/echo", {{"Cookie", pair}});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body.ends_with("|1"));
    EXPECT_TRUE(again.header("set-cookie"));
}

// --- protection layer -----------------------------------------------------

TEST(Protection, RateLimitAfterTheConfiguredRequestsOfOneKey) {
    // A small limit keeps the test short; the default of 600 is checked on
    // the rate window itself.
    auto o = frame_options(false);
    o.limits.rate_limit = 5;
    TestServer server(o);
    HttpClient client(server.port());
    // The same header goes with each request, so that all of them count under one key. Requests
    // with another header or none count elsewhere.
    HeaderList key = {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}};
    for (int i = 1; i <= 5; ++i) {
        HttpResponse r = client.get("/api/sante", key);
        // Fatal, because the refusal expected next has a meaning only if exactly five requests
        // were accepted before it.
        ASSERT_EQ(r.status, 200) << "request " << i;
    }
    HttpResponse refused = client.get("/api/sante", key);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("retry-after"), "60");
    EXPECT_EQ(refused.body, "Trop de requêtes — réessayez dans une minute.");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.header("cache-control"), "no-store");
    expect_security_headers(refused);
    // The refusal comes before the device layer, so a client over its limit is given no
    // identifier.
    EXPECT_FALSE(refused.header("set-cookie"));
    for (const auto& name : refused.header_names())
        EXPECT_FALSE(name.starts_with("access-control") || name == "vary");
    // Another key is still served; paths outside "/api/" are never counted.
    EXPECT_EQ(client.get("/api/sante", {{"X-Real-IP", "198.51.100.1"}}).status, 200);
    // The key is already over its limit, yet this path gets its ordinary 404 and not 429.
    EXPECT_EQ(client.get("/ailleurs", key).status, 404);
}

TEST(Protection, RequestsWithoutTheForwardingHeaderCountUnderTheirConnectionsAddress) {
    auto o = frame_options(false);
    o.limits.rate_limit = 5;
    TestServer server(o);
    HttpClient flood(server.port());
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(flood.get("/api/sante").status, 200) << "request " << i;
    EXPECT_EQ(flood.get("/api/sante").status, 429);
    // Another client without the header, from another address, is served.
    HttpClient other(server.port());
    other.set_source_address("127.0.0.2");
    HttpResponse r = other.get("/api/sante");
    EXPECT_EQ(r.status, 200) << r.body;
    // A forwarded request is counted under the address that its header names.
    EXPECT_EQ(flood.get("/api/sante", {{"X-Forwarded-For", "203.0.113.8"}}).status, 200);
}

// A client that names 127.0.0.1 in the forwarding header counts under that
// header's key, never under the key of the connections from 127.0.0.1.
TEST(Protection, AForwardedFloodNamingAnAddressLeavesThatAddressServed) {
    auto o = frame_options(false);
    o.limits.rate_limit = 5;
    TestServer server(o);
    HttpClient flood(server.port());
    const HeaderList named = {{"X-Forwarded-For", "127.0.0.1"}};
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(flood.get("/api/sante", named).status, 200) << "request " << i;
    EXPECT_EQ(flood.get("/api/sante", named).status, 429);
    HttpClient plain(server.port());
    // The plain client's address reads the same as the one in the header. If the two kinds of key
    // shared one table entry, this request would be the sixth and get 429.
    plain.set_source_address("127.0.0.1");
    HttpResponse r = plain.get("/api/sante");
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST(Protection, LocalModeHasNoRateLimit) {
    auto o = frame_options(true);
    o.limits.rate_limit = 5;
    TestServer server(o);
    HttpClient client(server.port());
    // Twelve requests pass a limit of five, so the setting has no effect in local mode.
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(client.get("/api/sante").status, 200) << "request " << i;
}

// A route whose handler waits (on the blocking pool) until the test lets it go.
struct Gate {
    // Guards both fields below. Handlers run on the server's threads while the test waits on its
    // own, and each change is followed by a notification.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
    // The handler keeps a pointer to this gate, so the gate must outlive the server that holds the
    // route. The tests declare it before the server, which is then destroyed first.
    Route route(std::string pattern) {
        return Route{"GET", std::move(pattern),
                     [this](AppState&, const Request&) {
                         std::unique_lock lock(m);
                         ++inside;
                         cv.notify_all();
                         // Waiting gives the mutex back, so further handlers can enter and be
                         // counted. The limit of 20 seconds lets the server stop even if a test
                         // ends early without opening the gate.
                         cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
                         --inside;
                         return Response::text(200, "passé");
                     },
                     kDefaultBodyLimit, true};
    }
    // Returns once n handlers are inside, or after 20 seconds without saying so: the checks that
    // follow in the test then show the failure.
    void wait_inside(int n) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= n; });
    }
    // The gate stays open for good. Handlers already waiting go on, and one that comes later
    // passes without waiting.
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(Protection, SixtyFourSlotsThenServiceUnavailable) {
    Gate gate;
    auto o = frame_options(true);
    // More threads than slots: all 64 handlers must be able to wait at the same moment. With fewer
    // than 64 threads some would queue for a thread and the gate would not count 64 inside.
    o.blocking_threads = 72;
    o.extra_routes = {gate.route("/api/test/attente")};
    TestServer server(o);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<HttpClient>(server.port()));
        // Only written, not read: these answers come after the gate opens. The clients stay in the
        // vector so that their connections remain open until then.
        ASSERT_TRUE(held.back()->write_raw("GET /api/test/attente HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // Without this wait the next request could arrive while a slot was still free and be served at
    // once.
    gate.wait_inside(64);
    HttpClient late(server.port());
    auto start = std::chrono::steady_clock::now();
    HttpResponse busy = late.get("/api/sante");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "5");
    EXPECT_EQ(busy.body, "Serveur momentanément saturé — réessayez dans quelques secondes.");
    EXPECT_FALSE(busy.header("vary"));
    expect_security_headers(busy);
    // The request waits about 2 seconds for a slot before it is refused. The bound is 1.9 seconds
    // to leave some margin to the clocks.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));

    // A request that finds a slot freed within its 2 seconds is served.
    auto pending =
        std::async(std::launch::async, [&] { return HttpClient(server.port()).get("/api/sante"); });
    // Freed once the request is seen waiting for its slot.
    for (int i = 0; i < 2000 && server.slot_waiters() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Proves that the pending request is in the queue before the gate opens. Had it come later, it
    // would have found a free slot and shown nothing about waiting.
    EXPECT_EQ(server.slot_waiters(), 1u);
    gate.release();
    EXPECT_EQ(pending.get().status, 200);
    for (auto& c : held) {
        HttpResponse r = c->read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "passé");
    }
}

TEST(Protection, TimeOutAnswers408AndFreesTheSlot) {
    Gate gate;
    auto o = frame_options(true);
    o.limits.normal_timeout = std::chrono::milliseconds(1000);
    // With a single slot, the health request after the time-out can be served only if the
    // abandoned one gave its slot back.
    o.limits.slots = 1;
    o.extra_routes = {gate.route("/api/test/lent"),
                      Route{"GET", "/api/test/sync-lent", [](AppState&, const Request&) {
                                // Sleeps 1.5 seconds under a time-out of 1 second, without being
                                // marked as blocking as the gate's route is.
                                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                return Response::text(200, "fini");
                            }}};
    TestServer server(o);
    std::vector<std::string> lines;
    std::mutex lines_lock;
    // The sink is called from the server's threads, so it takes the lock. It refers to local
    // variables and must be removed before they go, which is done below before the log is
    // searched.
    set_log_sink([&](std::string_view l) {
        std::lock_guard lock(lines_lock);
        lines.emplace_back(l);
    });
    HttpClient client(server.port());
    // The query is there to show that the log line expected at the end names the path alone.
    HttpResponse r = client.get("/api/test/lent?x=1");
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "La requête a pris trop de temps et a été abandonnée.");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.header("retry-after"));
    EXPECT_FALSE(r.header("set-cookie"));
    // The only slot is free again although the abandoned handler still waits.
    EXPECT_EQ(client.get("/api/sante").status, 200);
    // A synchronous stretch is not interrupted: done, it keeps its own answer.
    HttpResponse sync = client.get("/api/test/sync-lent");
    EXPECT_EQ(sync.status, 200);
    EXPECT_EQ(sync.body, "fini");
    // The abandoned handler is still waiting on its thread. Opening the gate lets it end now and
    // not after its 20 seconds, so that the server can stop quickly.
    gate.release();
    set_log_sink({});
    std::lock_guard lock(lines_lock);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[disponibilité] délai dépassé sur /api/test/lent — requête abandonnée."),
              lines.end());
}

TEST(Protection, TimedOutRequestRollsBackAndGivesBackItsConnection) {
    // A handler that writes in a transaction, then outlives its time-out.
    struct Held {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, go = false, finished = false;
        // Empty until the handler has tried to commit, so that a refused commit (false) is not
        // confused with one never attempted.
        std::optional<bool> committed;
    } h;
    auto o = frame_options(true);
    o.limits.normal_timeout = std::chrono::milliseconds(500);
    o.setup_sql = {"CREATE TABLE trace (x TEXT)"};
    o.extra_routes = {Route{"GET", "/api/test/ecrit-lent",
                            [&h](AppState& state, const Request&) {
                                // The lease and the transaction live in the handler, not in the
                                // request. The time-out answers the client, but both are given
                                // back only when this function returns.
                                auto lease = state.pool->acquire_connection();
                                auto txn = db::Txn::begin(*lease);
                                if (!txn) return Response::text(500, "begin");
                                (void)db::execute(*lease, "INSERT INTO trace VALUES ('abandonnée')");
                                std::unique_lock lock(h.m);
                                h.inside = true;
                                h.cv.notify_all();
                                h.cv.wait_for(lock, std::chrono::seconds(20), [&] { return h.go; });
                                // Stored under the mutex and before "finished" is set, so the test
                                // reads a settled value once it sees that flag.
                                h.committed = txn->commit().has_value();
                                h.finished = true;
                                h.cv.notify_all();
                                return Response::text(200, "écrit");
                            },
                            kDefaultBodyLimit, true}};
    TestServer server(o);
    HttpClient client(server.port());
    HttpResponse r = client.get("/api/test/ecrit-lent");
    EXPECT_EQ(r.status, 408);
    {
        std::unique_lock lock(h.m);
        // The handler had written its row and was still in its transaction when the 408 came, so
        // the commit is sure to come after the time-out.
        EXPECT_TRUE(h.inside);
        h.go = true;
        h.cv.notify_all();
        h.cv.wait_for(lock, std::chrono::seconds(20), [&] { return h.finished; });
        ASSERT_TRUE(h.finished);
    }
    // The late commit was refused, and the connection and the writer lock
    // came back when the handler ended.
    EXPECT_EQ(h.committed, false);
    // Asks for all the connections of the pool, which blocks for as long as one is missing. It
    // runs on another thread so that a lost connection shows as a time-out of 10 seconds and not
    // as a test that hangs.
    auto all = std::async(std::launch::async, [&] { return server.state().pool->lock_all_slots(); });
    ASSERT_EQ(all.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto held = all.get();
    // The row inserted before the time-out is not there: the refused commit ended in a rollback.
    EXPECT_EQ(db::query_i64(*held.front(), "SELECT COUNT(*) FROM trace").value(), 0);
    // A new write that begins and commits shows that the abandoned transaction no longer holds the
    // writer lock.
    auto txn = db::Txn::begin(*held.back());
    ASSERT_TRUE(txn);
    ASSERT_TRUE(db::execute(*held.back(), "INSERT INTO trace VALUES ('suivante')"));
    EXPECT_TRUE(txn->commit());
}

// A handler that settled its request before work that must not be left
// half-done (a database swap) answers for it even past the time-out; a
// handler that the time-out overtook can no longer settle it.
TEST(Protection, ASettledRequestKeepsItsOwnAnswerPastTheTimeOut) {
    using namespace std::chrono_literals;
    auto o = frame_options(true);
    o.limits.normal_timeout = 300ms;
    // -1 until the late handler has tried to settle, then 1 if it was allowed and 0 if it was
    // refused. Declared before the server, like the flag below, because the handlers refer to it.
    std::atomic<int> late_settle{-1};
    std::atomic<bool> due_known{false};
    o.extra_routes = {
        Route{"GET", "/api/test/reglee",
              [&](AppState&, const Request&) {
                  db::RequestDeadline* deadline = db::current_deadline();
                  // Settling succeeds only before the time-out, and from then on the handler owns
                  // the answer. A missing deadline or a refusal gives 500, which fails the check
                  // on the status.
                  if (!deadline || !deadline->settle()) return Response::text(500, "non réglée");
                  auto due = deadline->due();
                  // The due time must still be readable after settling, and lie ahead, since the
                  // handler settles at its very start.
                  due_known = due && *due > std::chrono::steady_clock::now();
                  // Well past the time-out, which no longer cuts the request off.
                  std::this_thread::sleep_for(1500ms);
                  return Response::text(200, "fait");
              },
              kDefaultBodyLimit, true},
        Route{"GET", "/api/test/trop-tard",
              [&](AppState&, const Request&) {
                  db::RequestDeadline* deadline = db::current_deadline();
                  if (!deadline) return Response::text(500, "sans délai");
                  while (!deadline->expired()) std::this_thread::sleep_for(5ms);
                  // By now the time-out has taken the request, so settling must fail. Work that
                  // cannot be left half-done would have to be given up at this point.
                  late_settle = deadline->settle() ? 1 : 0;
                  return Response::text(200, "trop tard");
              },
              kDefaultBodyLimit, true}};
    TestServer server(o);
    HttpClient client(server.port());
    HttpResponse settled = client.get("/api/test/reglee");
    EXPECT_EQ(settled.status, 200);
    EXPECT_EQ(settled.body, "fait");
    EXPECT_TRUE(due_known.load());
    HttpResponse late = client.get("/api/test/trop-tard");
    EXPECT_EQ(late.status, 408);
    // The client has its 408 while the handler may still be between two sleeps, so its result is
    // waited for and not read at once.
    ASSERT_TRUE(testing::eventually([&] { return late_settle.load() != -1; }));
    EXPECT_EQ(late_settle.load(), 0);
}

TEST(Cors, PreflightIsAnsweredInsideTheProtectionLayer) {
    auto o = frame_options(true);
    o.cors = CorsPolicy{CorsMode::Development, dev_origins()};
    TestServer server(o);
    HttpClient client(server.port());
    // The two headers that make an OPTIONS request a preflight: the origin and the method the
    // browser wants to use.
    HttpRequest pre{"OPTIONS",
                    "/api/sante",
                    {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "GET"}},
                    ""};
    HttpResponse r = client.send(pre);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://127.0.0.1:5173");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
    // The preflight is answered before the device layer: no identifier is created for a request
    // that the browser sends on its own.
    EXPECT_FALSE(r.header("set-cookie"));
    HttpResponse get = client.get("/api/sante", {{"Origin", "http://localhost:1420"}});
    EXPECT_EQ(get.header("access-control-allow-origin"), "http://localhost:1420");
    EXPECT_EQ(get.header("access-control-expose-headers"), "content-disposition");
    // An unlisted origin is not given the header. It is then the browser that withholds the answer
    // from the page.
    HttpResponse foreign = client.get("/api/sante", {{"Origin", "https://ailleurs.example"}});
    EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

// --- request bodies ---------------------------------------------------------

// The head of a POST to `target` announcing `length` bytes of body, with
// extra header fields.
std::string post_head(const std::string& target, size_t length, const std::string& fields = {}) {
    // Extra fields are placed as they are before Content-Length, so each must end with its own
    // line break. Only the head is built: a test can announce a length and then send less, later
    // or nothing.
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// A request over the rate limit is answered from its head: its body is never
// waited for.
TEST(RequestBodies, TheRateLimitCountsTheHeadBeforeTheBody) {
    auto o = frame_options(false);
    // The first request uses up the whole limit. Neither client sends a forwarding header, so both
    // count under the same address.
    o.limits.rate_limit = 1;
    o.extra_routes = {{"POST", "/api/test/taille", body_size}};
    TestServer server(o);
    EXPECT_EQ(HttpClient(server.port()).post("/api/test/taille", "abc").status, 200);
    HttpClient client(server.port());
    client.set_read_timeout(20);
    // A million bytes are announced and none is sent. A server that waited for them would leave
    // the client without an answer until its read times out.
    ASSERT_TRUE(client.write_raw(post_head("/api/test/taille", 1'000'000)));
    HttpResponse refused = client.read_response();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "Trop de requêtes — réessayez dans une minute.");
}

// A request answered from its head with a small body leaves its connection
// open: a shop's tills behind one address go over the rate limit as a
// matter of course, and closing would send every till to a new connection,
// anonymous until its head is read. A body that came with the head is taken
// from what was read; one still on its way over the rate limit is read
// first, as a route's small body is. A large body is never waited for (see
// above), and its connection ends.
TEST(RequestBodies, ASmallBodyOfARequestAnsweredFromItsHeadKeepsTheConnection) {
    auto o = frame_options(false);
    o.limits.rate_limit = 1;
    o.extra_routes = {{"POST", "/api/test/taille", body_size}};
    TestServer server(o);
    const std::string over = "X-Forwarded-For: 203.0.113.9\r\n";
    // Uses up the single request allowed to this key, so that each case sent with the same header
    // is over the limit.
    ASSERT_EQ(HttpClient(server.port()).post("/api/test/taille", "abc", {{"X-Forwarded-For", "203.0.113.9"}}).status,
              200);
    struct Case {
        const char* what;
        std::string head;
        bool body_later;
        int status;
        // A different key for each case: with a limit of one, a key used twice would get 429 for
        // the second request, though its connection was still good.
        std::string next_key;
    };
    // The last case sends no forwarding header and so counts under the connection's address, which
    // no earlier request here has used. It therefore gets the 404 of its path and not a 429.
    const std::vector<Case> cases = {
        {"over the rate limit, body with the head", post_head("/api/test/taille", 3, over), false, 429,
         "203.0.113.10"},
        {"over the rate limit, body a moment later", post_head("/api/test/taille", 3, over), true, 429,
         "203.0.113.11"},
        {"no route takes it, body with the head", post_head("/api/nulle-part", 3), false, 404, "203.0.113.12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(server.port());
        client.set_read_timeout(20);
        ASSERT_TRUE(client.connect());
        if (c.body_later) {
            ASSERT_TRUE(client.write_raw(c.head));
            // The pause lets the head arrive alone, so that the server decides on it before the
            // body is there.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(client.write_raw("abc"));
        } else {
            ASSERT_TRUE(client.write_raw(c.head + "abc"));
        }
        HttpResponse refused = client.read_response();
        EXPECT_EQ(refused.status, c.status);
        // An absent header passes too, since keeping the connection is the default in HTTP/1.1.
        // The request that follows is the real proof: bytes left over from the first body would
        // spoil its head.
        EXPECT_NE(refused.header("connection"), "close");
        // The same connection serves the next request.
        ASSERT_TRUE(client.write_raw(post_head("/api/test/taille", 2, "X-Forwarded-For: " + c.next_key + "\r\n") +
                                     "de"));
        HttpResponse next = client.read_response();
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "2");
    }
    HttpClient client(server.port());
    client.set_read_timeout(20);
    ASSERT_TRUE(client.connect());
    // 17 KiB is just over the 16 KiB that are still read for a refused request. Only one byte is
    // sent, so the answer cannot have waited for the rest.
    ASSERT_TRUE(client.write_raw(post_head("/api/test/taille", 17 * 1024, over) + "a"));
    EXPECT_EQ(client.read_response().status, 429);
    EXPECT_TRUE(client.peer_closed());
}

// Bodies over 16 KiB of members are read only while they fit in the budget;
// one that does not fit waits unread until another gives its bytes back, and
// one over 256 KiB leaves an eighth of the budget to the smaller ones. Bodies
// of 16 KiB or less are read at once whatever the budget holds.
// A server with a body budget of 1 MiB; the holder's path has the long
// time-out of the backup paths.
TestServerOptions budget_options() {
    // Local mode, because the tests sign their members in with local sessions and send several
    // requests from one address.
    auto o = frame_options(true);
    o.limits.body_budget = 1024 * 1024;
    // Smaller bodies pass a waiting large one for as long as the test runs.
    o.limits.budget_overtake = std::chrono::hours(1);
    o.extra_routes = {{"POST", "/api/test/taille", body_size}, {"POST", "/api/local/sauvegarde-essai", body_size}};
    return o;
}
// One such body fits in the budget of 1,024 KiB and leaves 424 KiB, so a second one has to wait
// while one of 100 KiB still passes.
constexpr size_t kLargeBody = 600 * 1024;

// A member signed in on the server: the header field of its session. The
// second one is a member of a shop of its own, whose bodies count apart.
std::string member_field(TestServer& server, int n = 1) {
    // The number makes all the identifiers distinct: 2 gives COM-2, USR-2, MEM-2 and the token
    // "loc-membre-2". Number 1 has the plain token "loc-membre", which a test below writes out
    // itself.
    const std::string i = std::to_string(n);
    {
        // The inner block gives the connection back to the pool before the session is inserted.
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-" + i, "Boutique " + i);
        testing::add_account(*lease, "USR-" + i, "Awa " + i, std::nullopt);
        testing::add_membership(*lease, "MEM-" + i, "USR-" + i, "COM-" + i, "Vendeur");
    }
    MemberContext member;
    member.account_id = "USR-" + i;
    member.membership_id = "MEM-" + i;
    member.commerce_id = "COM-" + i;
    member.role = "Vendeur";
    const std::string token = n == 1 ? "loc-membre" : "loc-membre-" + i;
    // Not a fatal check, because those of the test library can stand only in functions that return
    // nothing.
    EXPECT_TRUE(insert_local_session(server.state(), token, member));
    return "Authorization: Bearer " + token + "\r\n";
}

// Sends all but the last byte of another member's large body, and waits
// until it has taken its room in the budget, which it holds.
void hold_room(TestServer& server, HttpClient& holder) {
    const std::string other = member_field(server, 2);
    // With one byte missing the request cannot finish, so its room stays taken until the test
    // sends that byte. The path has the long time-out, so the holder outlasts a waiting request
    // whose own time-out is short.
    ASSERT_TRUE(holder.write_raw(post_head("/api/local/sauvegarde-essai", kLargeBody, other) +
                                 std::string(kLargeBody - 1, 'a')));
    // Looks every 20 milliseconds, for a minute at most. The room is counted by the announced
    // length, so the held figure reaches the full size although a byte is still to come.
    for (int i = 0; i < 3000 && server.body_bytes_held() < kLargeBody; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(server.body_bytes_held(), kLargeBody);
}

TEST(RequestBodies, LargeBodiesWaitForRoomInTheBudgetAndEverydayBodiesDoNot) {
    TestServer server(budget_options());
    const std::string member = member_field(server);
    const size_t large = kLargeBody;
    HttpClient holder(server.port());
    hold_room(server, holder);
    // A second one, sent whole, waits unread for that room (its sender
    // blocks once the connection's buffers are full).
    HttpClient waiting(server.port());
    waiting.set_read_timeout(1);
    ASSERT_TRUE(waiting.connect());
    // On a thread of its own because the write may block until the server starts to read, which
    // happens only after the holder is done further down.
    std::thread sender(
        [&] { (void)waiting.write_raw(post_head("/api/test/taille", large, member) + std::string(large, 'b')); });
    // Status 0 stands for no answer within the read time-out of one second: the body is waiting
    // and has not been refused.
    EXPECT_EQ(waiting.read_response().status, 0);
    // Everyday bodies go on: one of 100 KiB fits beside the held one, one
    // under 16 KiB needs no room.
    for (size_t size : {size_t{100 * 1024}, size_t{1000}}) {
        // 600 KiB held and 100 KiB more make 700 of 1,024, so the first size fits at once. The
        // other is under 16 KiB and is not weighed against the budget.
        HttpResponse r = HttpClient(server.port())
                             .post("/api/test/taille", std::string(size, 'c'), {{"Authorization", "Bearer loc-membre"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(size));
    }
    // The missing byte completes the held body. Once it is answered its room is free, and the
    // waiting one can be read.
    EXPECT_TRUE(holder.write_raw("a"));
    EXPECT_EQ(holder.read_response().body, std::to_string(large));
    // The sender ends once the server has taken in the whole body. Joining first means that no
    // other thread uses this client when its time-out is changed.
    sender.join();
    waiting.set_read_timeout(20);
    HttpResponse served = waiting.read_response();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, std::to_string(large));
}

// A body that finds no room before its route's time-out is answered 408,
// unread, and its connection closes.
TEST(RequestBodies, ABodyThatFindsNoRoomInTimeGets408) {
    auto o = budget_options();
    o.limits.normal_timeout = std::chrono::milliseconds(1500);
    TestServer server(o);
    const std::string member = member_field(server);
    HttpClient holder(server.port());
    hold_room(server, holder);
    HttpClient waiting(server.port());
    waiting.set_read_timeout(20);
    // Only the head is sent, and the 408 must come from the wait for room alone.
    ASSERT_TRUE(waiting.write_raw(post_head("/api/test/taille", kLargeBody, member)));
    HttpResponse late = waiting.read_response();
    EXPECT_EQ(late.status, 408);
    // The announced body was not read, so the server could not tell where a next request would
    // begin on this connection.
    EXPECT_EQ(late.header("connection"), "close");
}

// --- connections ------------------------------------------------------------

TEST(Connections, KeepAliveAndPipelinedRequestsAnswerInOrder) {
    auto o = frame_options(true);
    o.extra_routes = {{"POST", "/api/test/taille", body_size}};
    TestServer server(o);
    HttpClient client(server.port());
    // Four requests in one write, each with an answer of its own kind: 200, a body of "3", 405,
    // then a body of "0". An answer out of its turn would show, and so would a 405 that ended the
    // connection.
    std::string batch =
        "GET /api/sante HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /api/test/taille HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
        "PATCH /api/sante HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /api/test/taille HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(client.write_raw(batch));
    EXPECT_EQ(client.read_response().status, 200);
    HttpResponse second = client.read_response();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "3");
    EXPECT_EQ(client.read_response().status, 405);
    EXPECT_EQ(client.read_response().body, "0");
    // HTTP/1.0 without keep-alive: the server closes after its answer.
    HttpClient old(server.port());
    ASSERT_TRUE(old.write_raw("GET /api/sante HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(old.read_response().status, 200);
    EXPECT_TRUE(old.peer_closed());
}

TEST(Connections, BadInputGetsAnErrorOrACloseAndOthersAreStillServed) {
    TestServer server(frame_options(true));
    struct Case {
        std::string bytes;
        int status;  // 0: the connection is just closed
    };
    // Five heads or chunk sizes that cannot be parsed give 400, and two that are too large give
    // 431: one field of 20,000 bytes, and 40,000 bytes without the end of a line. The last never
    // completes its head, so it must be refused on its size while it is still arriving.
    const Case cases[] = {
        {"HELLO\r\n\r\n", 400},
        {"GET /api/sante HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
        {"GET /api/sante HTTP/9.9\r\n\r\n", 400},
        {"POST /api/sante HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
        {"POST /api/local/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"GET /api/sante HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20'000, 'a') + "\r\n\r\n", 431},
        {"GET /api/sante HTTP/1.1\r\nHost: t\r\n" + std::string(40'000, 'a'), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        HttpClient bad(server.port());
        ASSERT_TRUE(bad.write_raw(c.bytes));
        HttpResponse r = bad.read_response();
        EXPECT_EQ(r.status, c.status);
        // After input that it cannot parse the server no longer knows where the next request
        // starts, so it has to close after its answer.
        EXPECT_TRUE(bad.peer_closed());
    }
    // Clients that stop half-way: one closes, one keeps silent.
    {
        // The block ends right after the write, and the client's destructor closes the connection
        // with 3 of the 100 announced bytes sent.
        HttpClient gone(server.port());
        ASSERT_TRUE(gone.write_raw("POST /api/sante HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    }
    // Stays open and half-way through its head until the test ends, while the next client is
    // served beside it.
    HttpClient silent(server.port());
    ASSERT_TRUE(silent.write_raw("GET /api/sante HTTP/1.1\r\nHost"));
    HttpClient good(server.port());
    EXPECT_EQ(good.get("/api/sante").status, 200);
    EXPECT_EQ(good.get("/api/sante").status, 200);
}

TEST(Connections, ManyClientsAtOnce) {
    TestServer server(frame_options(true));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            // One client for each thread, so that each reads only the answers to its own requests,
            // all 25 through the same object.
            HttpClient client(server.port());
            for (int i = 0; i < 25; ++i)
                if (client.get("/api/sante").status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    // 16 threads with 25 requests each make 400. Failures are only counted in the threads and
    // judged here, once all have been joined.
    EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace tarveno

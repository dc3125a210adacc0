// The frame's pure rules, without a network: route matching, the protection
// layer's keys and windows, security facts, CORS modes, error answers and
// the hash and text helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/base/digest.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "server/app_state.hpp"
#include "server/helpers.hpp"
#include "server/http/api_error.hpp"
#include "server/http/cors.hpp"
#include "server/http/protection.hpp"
#include "server/http/router.hpp"
#include "server/http/security_headers.hpp"
#include "server/routes/health.hpp"

namespace tarveno {
namespace {

// The body carries the name of the route, so a test learns which handler the router chose by
// comparing bodies.
Response named(std::string name) {
    return Response::text(200, name);
}

// The table overlaps on purpose: "supprimer" and "codes" are literal segments where another route
// has a parameter, and some paths carry two methods in either order. A fourth value is that
// route's own body limit; routes without one get the default that body_limit is checked for below.
Router sample_router() {
    // Both lambdas hold the name by value. The inner one lives on in the route table after h has
    // returned, so a reference to n would dangle.
    auto h = [](std::string n) { return [n](AppState&, const Request&) { return named(n); }; };
    std::vector<Route> routes = {
        {"GET", "/api/sante", h("sante")},
        {"POST", "/api/attachments/supprimer/:id", h("supprimer")},
        {"GET", "/api/attachments/:owner_type/:owner_id", h("liste")},
        {"POST", "/api/attachments/:owner_type/:owner_id", h("ajout")},
        {"GET", "/api/produits/codes/generer", h("generer")},
        {"GET", "/api/produits/:id", h("produit")},
        {"POST", "/api/produits/:id", h("edit")},
        {"POST", "/api/commerce", h("commerce-post")},
        {"GET", "/api/commerce", h("commerce-get")},
        {"GET", "/api/admin/config", h("config"), 6'291'456},
        {"PUT", "/api/admin/config", h("config-put"), 6'291'456},
        {"DELETE", "/api/admin/admins/:email", h("admin-del")},
        {"POST", "/api/local/restaurer", h("restore"), 268'436'480},
    };
    return Router(std::make_shared<AppState>(), std::move(routes));
}

// Each path goes through the router's three steps: match finds the path whatever the method, allow
// lists the methods of that match, and route_for picks the handler for one method. A path without
// a match and a match without the method are different outcomes, which the two special values of
// the handler field keep apart.
TEST(Router, MatchesLiteralBeforeParameterWithBacktracking) {
    Router r = sample_router();
    struct Case {
        const char* method;
        const char* path;
        const char* handler;  // empty: no route for the method; nullptr: no path
        const char* allow;
    };
    // HEAD has no route of its own in the table: it is served by the GET handler and is listed
    // wherever GET is.
    const Case cases[] = {
        {"GET", "/api/sante", "sante", "GET,HEAD"},
        {"HEAD", "/api/sante", "sante", "GET,HEAD"},
        {"PATCH", "/api/sante", "", "GET,HEAD"},
        {"OPTIONS", "/api/sante", "", "GET,HEAD"},
        // the literal segment wins: a GET on it is 405, never the owner list
        {"GET", "/api/attachments/supprimer/abc", "", "POST"},
        {"GET", "/api/attachments/clients/abc", "liste", "GET,HEAD,POST"},
        // no literal route ends at "codes": the parameter branch takes it
        {"GET", "/api/produits/codes", "produit", "GET,HEAD,POST"},
        {"GET", "/api/produits/codes/generer", "generer", "GET,HEAD"},
        // GET is listed first whatever the registration order
        {"PATCH", "/api/commerce", "", "GET,HEAD,POST"},
        {"DELETE", "/api/admin/config", "", "GET,HEAD,PUT"},
        {"GET", "/api/admin/admins/x", "", "DELETE"},
        {"GET", "/api/ventes/", nullptr, ""},
        {"GET", "/API/SANTE", nullptr, ""},
        {"GET", "/api/sante/", nullptr, ""},
        {"GET", "/api//sante", nullptr, ""},
        {"GET", "/api/produits/", nullptr, ""},
        {"GET", "", nullptr, ""},
        {"GET", "*", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto m = r.match(c.path);
        // This test comes first because neither *m nor a std::string built from a null pointer may
        // be used in the cases below.
        if (!c.handler) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value());
        // The list is checked before the method is looked up, so it is also covered for methods
        // that have no route, where a 405 answer needs it.
        EXPECT_EQ(r.allow(*m), c.allow);
        const Route* route = r.route_for(*m, c.method);
        if (std::string(c.handler).empty()) {
            EXPECT_EQ(route, nullptr);
        } else {
            // It must stop the test here, since the next lines call through the pointer.
            ASSERT_NE(route, nullptr);
            AppState st;
            EXPECT_EQ(route->handler(st, Request{})->body, c.handler);
        }
    }
}

// Matching works on the path as sent and decoding comes afterwards in fill_params, so an encoded
// slash cannot split a segment. The order is match, then fill_params, then param.
TEST(Router, DecodesParametersAndBodyLimits) {
    Router r = sample_router();
    Request req;
    // Traced: %40 becomes "@" and %2F becomes "/", still inside the one parameter, while %zz and
    // the cut-off %4 are no valid escapes and stay as written.
    req.path = "/api/admin/admins/a%40b.fr%2Fx%zz%4";
    auto m = r.match(req.path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(r.fill_params(*m, req));
    EXPECT_EQ(req.param("email"), "a@b.fr/x%zz%4");

    Request bad;
    // The byte 0xFF occurs in no UTF-8 text. The path still matches its route, and it is
    // fill_params that reports the failure.
    bad.path = "/api/produits/%FF";
    auto mb = r.match(bad.path);
    ASSERT_TRUE(mb);
    EXPECT_FALSE(r.fill_params(*mb, bad));

    // This route sets no limit, so the default of 2 MiB (2 * 1024 * 1024) applies. The last check
    // shows that a path without any route gets the same default instead of an error.
    EXPECT_EQ(r.body_limit("/api/sante", "GET"), 2'097'152u);
    EXPECT_EQ(r.body_limit("/api/local/restaurer", "POST"), 268'436'480u);
    EXPECT_EQ(r.body_limit("/api/admin/config", "PUT"), 6'291'456u);
    EXPECT_EQ(r.body_limit("/api/admin/config", "GET"), 6'291'456u);
    EXPECT_EQ(r.body_limit("/nulle/part", "POST"), 2'097'152u);
}

TEST(Router, RefusesATableThatRegistersARouteTwice) {
    auto h = [](AppState&, const Request&) { return Response::empty(200); };
    EXPECT_THROW(Router(std::make_shared<AppState>(), {{"GET", "/api/a", h}, {"GET", "/api/a", h}}),
                 std::logic_error);
    // The methods differ here, yet the table is refused: the same segment would be a parameter
    // called x for one route and y for the other.
    EXPECT_THROW(Router(std::make_shared<AppState>(), {{"GET", "/api/:x", h}, {"POST", "/api/:y", h}}),
                 std::logic_error);
}

// Headers are added in the order given, and an empty peer stands for a connection whose address is
// not known.
Request with_headers(std::vector<std::pair<std::string, std::string>> headers, std::string peer = {}) {
    Request req;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.peer = std::move(peer);
    return req;
}

TEST(Protection, ClientKey) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* peer;
        const char* key;
    };
    const Case cases[] = {
        {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "127.0.0.1:50000", "h:203.0.113.7"},
        {{{"x-forwarded-for", " 198.51.100.2 "}, {"x-real-ip", "1.1.1.1"}}, "", "h:198.51.100.2"},
        {{{"x-forwarded-for", ",10.0.0.1"}, {"x-real-ip", "1.1.1.1"}}, "", "c:inconnu"},
        {{{"x-forwarded-for", ",10.0.0.1"}}, "192.0.2.1:443", "c:192.0.2.1"},
        {{{"x-forwarded-for", "caf\xC3\xA9"}, {"x-real-ip", " 192.0.2.9\t"}}, "", "h:192.0.2.9"},
        {{{"x-real-ip", "   "}}, "", "c:inconnu"},
        {{{"x-real-ip", "192.0.2.10"}, {"x-forwarded-for", "192.0.2.11"}}, "127.0.0.1:1", "h:192.0.2.11"},
        {{}, "", "c:inconnu"},
        // Without the header, the connection's address (its port left out).
        {{}, "127.0.0.2:41234", "c:127.0.0.2"},
        {{}, "[::1]:8080", "c:[::1]"},
        {{{"x-real-ip", "   "}}, "10.1.2.3:9", "c:10.1.2.3"},
        // A header that names an address, or spells a connection's key, is
        // never counted as that connection.
        {{{"x-forwarded-for", "127.0.0.1"}}, "127.0.0.1:5", "h:127.0.0.1"},
        {{{"x-real-ip", "c:127.0.0.1"}}, "127.0.0.1:5", "h:c:127.0.0.1"},
        {{{"x-forwarded-for", "inconnu"}}, "", "h:inconnu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " -> " + c.key);
        EXPECT_EQ(client_ip(with_headers(c.headers, c.peer)), c.key);
    }
}

// The time is an argument of count, so the test walks through two minutes without waiting. count
// returns true when the request is over the limit.
TEST(Protection, RateWindowCountsSixHundredThenReopensAfterSixtySeconds) {
    // The server's default: 600 requests per 60-second window and key.
    EXPECT_EQ(GuardLimits{}.rate_limit, 600u);
    EXPECT_EQ(GuardLimits{}.window, std::chrono::seconds(60));
    RateWindows windows;
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The first call, at 1 ms, opens the window; the 600th is still served, so the limit itself is
    // an allowed count.
    for (int i = 1; i <= 600; ++i)
        ASSERT_FALSE(windows.count("a", 600, t0 + std::chrono::milliseconds(i)));
    EXPECT_TRUE(windows.count("a", 600, t0 + std::chrono::seconds(30)));
    // This is 59,998 ms after the window opened, so it is still closed. Refused requests in
    // between do not move its end.
    EXPECT_TRUE(windows.count("a", 600, t0 + std::chrono::milliseconds(59'999)));
    // Another key has its own count, which the exhausted one does not touch.
    EXPECT_FALSE(windows.count("b", 600, t0 + std::chrono::seconds(59)));
    // 60 s after the window's first request the key is served again,
    // and the other key's old window is cleaned by any later count.
    EXPECT_FALSE(windows.count("a", 600, t0 + std::chrono::milliseconds(60'001)));
    // The new window starts from this request alone; nothing is carried over from the old count.
    EXPECT_EQ(windows.window("a")->count, 1u);
    EXPECT_EQ(windows.size(), 2u);
    // At 121 s the window of "a" (opened at 60.001 s) and that of "b" (opened at 59 s) are both
    // more than 60 s old, so counting "c" removes them and leaves one.
    EXPECT_FALSE(windows.count("c", 600, t0 + std::chrono::seconds(121)));
    EXPECT_EQ(windows.size(), 1u);
}

// A flood of requests, each with a header value of its own, keeps a bounded
// number of windows; the windows that end are dropped as time goes, and a key
// still counting keeps its count meanwhile.
TEST(Protection, RateWindowsStayBoundedUnderAFloodOfKeys) {
    RateWindows windows;
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // One new key per millisecond puts all 10,000 within ten seconds, so no window ends by age
    // during the loop and the cap alone has to hold the size. A new key is still served when the
    // table is full.
    for (int i = 0; i < 10'000; ++i) {
        ASSERT_FALSE(windows.count("198.51." + std::to_string(i), 600, t0 + std::chrono::milliseconds(i)));
        ASSERT_LE(windows.size(), RateWindows::kMaxWindows);
    }
    EXPECT_EQ(windows.size(), RateWindows::kMaxWindows);
    // The key arrives while the table is at its cap and must still be counted properly: with a
    // limit of 2, two requests pass and the third is refused.
    EXPECT_FALSE(windows.count("a", 2, t0 + std::chrono::seconds(11)));
    EXPECT_FALSE(windows.count("a", 2, t0 + std::chrono::seconds(11)));
    EXPECT_TRUE(windows.count("a", 2, t0 + std::chrono::seconds(12)));
    // The refused request is counted too, hence 3 with a limit of 2.
    EXPECT_EQ(windows.window("a")->count, 3u);
    // Once the flood's windows are over, they are gone.
    EXPECT_FALSE(windows.count("b", 600, t0 + std::chrono::seconds(71) + std::chrono::milliseconds(1)));
    // The window of "a" opened at 11 s and the last count came at 71.001 s, just past its 60
    // seconds, so "b" is alone.
    EXPECT_EQ(windows.size(), 1u);
    // A key of any length takes a bounded room.
    EXPECT_FALSE(windows.count(std::string(16'000, 'x'), 600, t0 + std::chrono::seconds(72)));
    EXPECT_FALSE(windows.count(std::string(16'000, 'x') + "y", 600, t0 + std::chrono::seconds(72)));
    // The two long keys differ only in their last character and share one window, since only a
    // bounded part of a key is kept. With that of "b", opened a second earlier, this makes two.
    EXPECT_EQ(windows.size(), 2u);
}

// The long time-out goes by the beginning of the path, so "/api/local/sauvegarde-x" gets 300 s as
// well, while other local paths such as the login keep 30 s. Rate limiting needs the slash after
// "/api".
TEST(Protection, TimeOutsByPath) {
    using std::chrono::seconds;
    EXPECT_EQ(route_timeout("/api/ventes"), seconds(30));
    EXPECT_EQ(route_timeout("/api/local/sauvegarde"), seconds(300));
    EXPECT_EQ(route_timeout("/api/local/sauvegarde-x"), seconds(300));
    EXPECT_EQ(route_timeout("/api/local/restaurer"), seconds(300));
    EXPECT_EQ(route_timeout("/api/local/login"), seconds(30));
    EXPECT_TRUE(rate_limited_path("/api/"));
    EXPECT_FALSE(rate_limited_path("/api"));
    EXPECT_FALSE(rate_limited_path("/index.html"));
}

// The protocol header counts as https when the whole value equals it, in any letter case. Nothing
// is trimmed: a space before or after, or a control character, makes it false, as does a missing
// header.
TEST(SecurityHeaders, FactsAndHeaders) {
    struct Case {
        const char* proto;  // nullptr: no header
        bool https;
    };
    const Case cases[] = {{"https", true},   {"HTTPS", true},   {"HttPs", true},  {"http", false},
                          {"https ", false}, {" https", false}, {nullptr, false}, {"https\x01", false}};
    for (const auto& c : cases) {
        Request req;
        req.path = "/api/sante";
        if (c.proto) req.headers.add("X-Forwarded-Proto", c.proto);
        EXPECT_EQ(security_facts(req).https, c.https) << (c.proto ? c.proto : "(none)");
    }
    Request r;
    r.path = "/api";
    // Without its final slash the path does not count as part of the API, the same rule as for
    // rate limiting.
    EXPECT_FALSE(security_facts(r).api_path);
    r.path = "/api/";
    EXPECT_TRUE(security_facts(r).api_path);

    // Two headers are set beforehand to show both behaviours: a handler's cache-control survives,
    // whereas its x-frame-options is overwritten.
    Response res = Response::empty(200);
    res.headers.set("cache-control", "max-age=5");
    res.headers.set("X-Frame-Options", "SAMEORIGIN");
    apply_security_headers(res, SecurityFacts{true, true}, true);
    EXPECT_EQ(res.headers.get("cache-control"), "max-age=5");
    // The name was first set in another letter case. Exactly one value must remain, or the answer
    // would carry two contradictory ones.
    EXPECT_EQ(res.headers.get_all("x-frame-options").size(), 1u);
    EXPECT_EQ(res.headers.get("x-frame-options"), "DENY");
    EXPECT_EQ(res.headers.get("strict-transport-security"), "max-age=31536000; includeSubDomains");
    // The policy is compared as a whole, so adding a source for scripts, images or connections
    // means changing this text as well.
    EXPECT_EQ(
        res.headers.get("content-security-policy"),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
        "blob:; "
        "font-src 'self' data:; connect-src 'self' https://*.supabase.co https://*.supabase.in; frame-src "
        "'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
}

// The rows fix which setting wins. The permissive flag works in local mode without a served site;
// with a site, or outside local mode, it has no effect. Development mode ignores configured
// origins when choosing the mode. Outside local mode, one usable origin is enough for Configured,
// and an origin with a control character does not count, so a list of just that falls back to
// SameOrigin.
TEST(Cors, ModesOfStartUp) {
    struct Case {
        bool local, dev_open, site, permissive;
        std::vector<std::string> origins;
        CorsMode mode;
        const char* line_start;  // "" for no line
    };
    const Case cases[] = {
        {true, false, false, true, {}, CorsMode::Permissive, "[ATTENTION] CORS PERMISSIF (opt-in)"},
        {true,
         false,
         false,
         false,
         {"https://a.example"},
         CorsMode::Development,
         "[config] CORS dev restreint"},
        {false, true, false, false, {}, CorsMode::Development, "[config] CORS dev restreint"},
        // a served site in local mode: same-origin, not development
        {true, false, true, true, {}, CorsMode::SameOrigin, "[config] CORS restreint (same-origin)"},
        {false, false, false, true, {"https://a.example", "bad\x01origin"}, CorsMode::Configured, ""},
        {false, false, false, false, {"bad\x7forigin"}, CorsMode::SameOrigin, "[config] CORS restreint"},
    };
    for (const auto& c : cases) {
        ServerConfig cfg;
        cfg.local = c.local;
        cfg.dev_open = c.dev_open;
        cfg.allow_permissive_cors = c.permissive;
        cfg.cors_origins = c.origins;
        CorsChoice choice = choose_cors(cfg, c.site);
        EXPECT_EQ(choice.policy.mode, c.mode);
        EXPECT_TRUE(choice.line.starts_with(c.line_start)) << choice.line;
        // Every text starts with "", so the check above proves nothing for the row that expects no
        // line; this one does.
        EXPECT_EQ(choice.line.empty(), std::string(c.line_start).empty());
        EXPECT_FALSE(choice.wildcard);
    }
    ServerConfig wild;
    wild.cors_origins = {"https://a.example", "*"};
    // A "*" is reported even when it stands beside an ordinary origin.
    EXPECT_TRUE(choose_cors(wild, false).wildcard);
    EXPECT_EQ(dev_origins().size(), 6u);
    EXPECT_EQ(dev_origins()[3], "http://127.0.0.1:5174");
}

// cors_preflight answers an OPTIONS request by itself, while cors_decorate adds headers to an
// answer made elsewhere. An accepted origin is sent back as it came, not as "*".
TEST(Cors, PreflightAndOrdinaryAnswers) {
    CorsPolicy dev{CorsMode::Development, dev_origins()};
    Request pre;
    pre.method = "OPTIONS";
    pre.headers.add("Origin", "http://localhost:5173");
    auto answer = cors_preflight(dev, pre);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.get("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(answer->headers.get("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(answer->headers.get("access-control-allow-headers"),
              "authorization,content-type,x-tarveno-client,x-commerce-id,x-tarveno-phrase,apikey");

    Request get;
    get.method = "GET";
    get.headers.add("Origin", "https://evil.example");
    // An empty result means that this is no preflight and the request goes on to its ordinary
    // handling.
    EXPECT_FALSE(cors_preflight(dev, get));
    Response res = Response::empty(200);
    cors_decorate(dev, get, res);
    // For an origin outside the list the answer is still produced, but without this header a
    // browser does not let the page read it. The exposed headers are set regardless of the origin.
    EXPECT_FALSE(res.headers.has("access-control-allow-origin"));
    EXPECT_EQ(res.headers.get("access-control-expose-headers"), "content-disposition");

    Response open = Response::empty(200);
    cors_decorate(CorsPolicy{CorsMode::Permissive, {}}, get, open);
    // The same foreign origin is accepted in permissive mode, and the answer holds "*" instead of
    // echoing it.
    EXPECT_EQ(open.headers.get("access-control-allow-origin"), "*");
}

// Four kinds keep their own text, which is meant for the user. The other four all become a 500
// whose body gives just a reference, and their detail goes to the log.
TEST(ErrorAnswers, CoreErrorKindsMapToStatuses) {
    struct Case {
        CoreError error;
        uint16_t status;
        const char* body;  // nullptr: the internal-error answer
    };
    const Case cases[] = {
        {CoreError::auth("Jeton invalide ou expiré."), 401, "Jeton invalide ou expiré."},
        {CoreError::permission("Permission « voir_ventes » refusée pour le rôle « Vendeur »"), 403,
         "Permission « voir_ventes » refusée pour le rôle « Vendeur »"},
        {CoreError::validation("Montant invalide."), 400, "Montant invalide."},
        {CoreError::commerce_blocked("Commerce supprimé."), 402, "Commerce supprimé."},
        {CoreError::not_found(), 500, nullptr},
        {CoreError::session_inactive(), 500, nullptr},
        {CoreError::database(1, "no such table: x"), 500, nullptr},
        {CoreError::internal("panne"), 500, nullptr},
    };
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it must be taken off before the vector goes out of
    // scope; a later log line would otherwise write to a destroyed object.
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    for (const auto& c : cases) {
        ApiError e = error_status(c.error);
        EXPECT_EQ(e.status, c.status);
        Response r = e.to_response();
        EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_TRUE(std::regex_match(
                r.body,
                std::regex(
                    "Erreur interne du serveur\\. Référence à communiquer au support : [0-9a-f]{8}\\.")))
                << r.body;
        }
    }
    set_log_sink({});
    // One line for each of the four cases with a null body: the errors shown to the client as they
    // are leave no log line. The first comes from not_found, the earliest such row.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_search(
        lines[0], std::regex("^\\[erreur interne\\] réf=[0-9a-f]{8} : Ressource non trouvée")))
        << lines[0];
}

// The reference is what links the two sides: the client sees it without the cause, and the log
// line holds both. It is drawn anew on each call, so the same text gives two different messages.
TEST(ErrorAnswers, InternalErrorHidesTheTextAndDrawsFreshReferences) {
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    ApiError a = internal_error("disque plein : /var/x");
    ApiError b = internal_error("disque plein : /var/x");
    set_log_sink({});
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.message, b.message);
    EXPECT_EQ(a.message.find("disque"), std::string::npos);
    ASSERT_EQ(lines.size(), 2u);
    // The message ends with eight hexadecimal digits and a full stop, so the reference starts nine
    // characters before the end.
    std::string ref = a.message.substr(a.message.size() - 9, 8);
    EXPECT_TRUE(lines[0].starts_with("[erreur interne] réf=" + ref + " : disque plein : /var/x"));
    // The outer parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments. An empty message stays an empty body.
    EXPECT_EQ((ApiError{403, ""}.to_response().body), "");
}

// Known answers fix the digest as lowercase hexadecimal, including that of the empty text. The
// HMAC takes the key first and the message second; swapping them would change the result.
TEST(Helpers, Sha256Hex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A failure is an empty result, and the whole text has to be one JSON value: surrounding white
// space is fine, but "{}x" is refused although it begins well.
TEST(Helpers, JsonFromText) {
    EXPECT_EQ(json_from_text("{}"), nlohmann::json::object());
    EXPECT_EQ(json_from_text(" 42\n"), nlohmann::json(42));
    EXPECT_FALSE(json_from_text(""));
    EXPECT_FALSE(json_from_text("{"));
    EXPECT_FALSE(json_from_text("{}x"));
    // Of two equal keys the last value wins; it is not an error.
    EXPECT_EQ(json_from_text("{\"a\":1,\"a\":2}"), nlohmann::json({{"a", 2}}));
    // This is 2^64 - 1, the largest unsigned 64-bit value. It has to stay an integer, since a
    // double cannot hold all its digits.
    auto big = json_from_text("18446744073709551615");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_unsigned());
    EXPECT_TRUE(json_from_text("1.5")->is_number_float());
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // 127 nested arrays are accepted and 128 are refused, which bounds the depth that a hostile or
    // broken text can demand. Brackets inside a string open no level.
    EXPECT_TRUE(json_from_text(nested(127)));
    EXPECT_FALSE(json_from_text(nested(128)));
    EXPECT_TRUE(json_from_text("[\"[[[[\"]"));
}

// space_commas puts a space after each comma without looking at what follows, so "a, b" ends up
// with two and a final comma gets one too.
TEST(Helpers, SpaceCommasAndProjectRef) {
    EXPECT_EQ(space_commas("a,b,c"), "a, b, c");
    EXPECT_EQ(space_commas("a, b"), "a,  b");
    EXPECT_EQ(space_commas("a,"), "a, ");
    EXPECT_EQ(space_commas(""), "");
    EXPECT_EQ(space_commas("abc"), "abc");

    // The surrounding spaces and the scheme, even a repeated one, are removed, then the text up to
    // the first dot is kept. "localhost:54321" has no dot and comes back whole, port included.
    EXPECT_EQ(cloud_project_ref("  https://abcdefgh.supabase.co "), "abcdefgh");
    EXPECT_EQ(cloud_project_ref("https://https://x.y"), "x");
    EXPECT_EQ(cloud_project_ref("http://localhost:54321"), "localhost:54321");
    EXPECT_EQ(cloud_project_ref(""), "");
    EXPECT_EQ(cloud_project_ref("https://"), "");

    std::string u = new_uuid_text();
    // The pattern also fixes the version digit, 4, and the variant digit, one of 8, 9, a or b, as
    // a random UUID has them.
    EXPECT_TRUE(std::regex_match(
        u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u;
}

}  // namespace
}  // namespace tarveno

namespace tarveno {
namespace {

// The maps hang on shared pointers, so a copy reaches the same entries and the same locks whenever
// it was made. The test writes through later copies and reads through the earliest one, which was
// taken while the maps were still empty.
TEST(AppState, CopiesShareTheirMapsAndKeepTheirTexts) {
    AppState original;
    original.server_commerce.set("COM-1");
    AppState early = original;  // copied before anything is stored
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([copy = original, t]() mutable {
            // The lock lies in the shared object, not in the copy, so both threads contend for one
            // mutex. Without it, their insertions into the same map would be a data race.
            std::lock_guard lock(copy.local_sessions->lock);
            LocalSession session;
            session.account_id = "USR-" + std::to_string(t);
            copy.local_sessions->entries["loc-" + std::to_string(t)] = session;
        });
    // Both threads must be finished before the entries are read below, where no lock is taken.
    for (auto& t : threads) t.join();
    {
        // This copy is gone before the checks, and its entry must outlive it. The guard is
        // declared after the copy, so it unlocks before the copy releases its pointers.
        AppState other = original;
        std::lock_guard lock(other.token_cache->lock);
        other.token_cache->entries[sha256_hex("jeton")] =
            CachedVerification{{{"COM-1"}, "a@b.fr", true}, MonoClock::now()};
    }
    EXPECT_EQ(early.local_sessions->entries.size(), 2u);
    EXPECT_EQ(early.local_sessions->entries.at("loc-1").account_id, "USR-1");
    EXPECT_EQ(early.token_cache->entries.at(sha256_hex("jeton")).verification.email, "a@b.fr");
    EXPECT_EQ(early.commerce_id(), "COM-1");
    // These are created with the state itself, so a copy can use them without a null check.
    EXPECT_NE(early.sync_times.get(), nullptr);
    EXPECT_NE(early.login_failures.get(), nullptr);
}

}  // namespace
}  // namespace tarveno

// The local road over HTTP: a shop machine creates its commerce, members sign
// in by PIN or password, guarded routes refuse by permission, sign-out ends
// the session; and the lockout of the local sign-in, across restarts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/auth/credentials.hpp"
#include "tests/support/auth_fixture.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "server/db_pool.hpp"
#include "tests/support/http_client.hpp"
#include "server/local/link_opener.hpp"
#include "core/auth/permissions.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/local.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::HeaderList;
using testing::http_request;
using testing::post_json;
using Json = nlohmann::json;

// Two routes of the test: one read guard and one write check, as business
// routes use them.
std::vector<Route> guarded_routes() {
    return {
        {"GET", "/api/essai/rapports",
         [](AppState& state, const Request& req) {
             // A single guard call covers both sign-in and permission. On success it yields the
             // commerce id, which the route echoes so that the test can check which commerce was
             // resolved; a refusal already knows how to become a response.
             auto commerce = guard_permission(state, req.headers,
                                              {PermissionKey::ViewTreasury, PermissionKey::ViewReports});
             if (!commerce) return commerce.error().to_response();
             return Response::json(200, "{\"commerce_id\":\"" + *commerce + "\"}");
         }},
        {"POST", "/api/essai/annuler-vente",
         [](AppState& state, const Request& req) {
             // The same guard in two steps. The member comes first, so a call without a session
             // ends in 401 before the permission is looked at, and no connection is borrowed for
             // it here.
             auto member = require_member(state, req.headers);
             if (!member) return member.error().to_response();
             auto lease = state.pool->acquire_connection();
             // The check needs both the membership and its role: an override is set on the
             // membership and can grant what the role lacks, as the sign-in test shows for the
             // seller.
             auto ok =
                 require_permission(*lease, member->membership_id, member->role, PermissionKey::CancelSale);
             // Unlike the errors of the two guards, this one is not yet an HTTP answer, so
             // error_status has to map it first.
             if (!ok) return error_status(ok.error()).to_response();
             return Response::json(200, "{\"ok\":true}");
         }},
    };
}

// "name=value" of the answer's session cookie, or empty.
std::string session_cookie(const testing::HttpResponse& r) {
    return r.cookie("tarveno_local");
}
// The whole Set-Cookie line of the session cookie.
std::optional<std::string> session_set_cookie(const testing::HttpResponse& r) {
    // Needed beside session_cookie because the attributes, such as Max-Age, are only visible in
    // the whole line. An empty optional means that the answer set no session cookie at all.
    return r.set_cookie("tarveno_local");
}

int64_t rows_of(db::Connection& c, const char* table) {
    // The table name is joined into the text because SQL cannot bind a table name as a parameter;
    // callers pass literals. The first value() unwraps the query's result, the second the count,
    // which COUNT(*) yields even for an empty table.
    return db::query_i64(c, std::string("SELECT COUNT(*) FROM ") + table).value().value();
}

// Fixture for the local mode. The server and the test's own connection work on the same database
// file, so rows that a test writes through conn are seen by the next request, and what a request
// wrote can be read back directly.
class LocalRoad : public testing::RouteTest {
  protected:
    void SetUp() override {
        testing::TestServerOptions options;
        options.db_path = path;
        options.extra_routes = guarded_routes();
        // The server starts before the test opens its connection. The tests create no tables
        // themselves, so they count on a ready schema from here on.
        start_server(std::move(options));
        conn = open_pooled_connection(path).value();
    }
};

// One long scenario whose steps build on each other: the first commerce needs an empty machine,
// the owner's id comes from that creation, and the cookies of both members are used until the end.
// Moving a step changes what the later ones should expect.
TEST_F(LocalRoad, CreateSignInGuardSignOut) {
    auto r = http_request(port(), "GET", "/api/local/comptes");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"comptes\":[]}");

    // A machine without accounts: anybody creates the first commerce.
    r = post_json(port(), "/api/local/commerce/creer-local",
                  R"({"name":"  Boutique Awa ","owner_name":"Awa","pin":"12345678","password":"secret123",
                      "phone":"+224600","email":"  awa@example.com ","currency":null})");
    // Fatal on purpose: the body is parsed next, and the ids in it feed the rest of the test.
    ASSERT_EQ(r.status, 200) << r.body;
    // Creating a commerce opens no session. The owner has to sign in separately, as done below.
    EXPECT_FALSE(session_set_cookie(r));
    Json created = Json::parse(r.body);
    const std::string commerce_id = created["commerce_id"];
    const std::string owner_id = created["account_id"];
    EXPECT_TRUE(commerce_id.starts_with("COM-"));
    EXPECT_TRUE(owner_id.starts_with("USR-"));
    // The whole text is compared, so key order and extra fields count too. The blanks around the
    // name are gone. The commerce code is copied from the answer itself, so its value is not
    // checked here, only its place.
    EXPECT_EQ(r.body, "{\"account_id\":\"" + owner_id + "\",\"code_commerce\":\"" +
                          created["code_commerce"].get<std::string>() + "\",\"commerce_id\":\"" +
                          commerce_id + "\",\"nom\":\"Boutique Awa\",\"provisioning\":true}");
    // The address is stored trimmed, under the new commerce's id. The owner's sign-in answer below
    // is expected to show it again, with the cloud state "pending".
    EXPECT_EQ(db::query_text(*conn,
                             "SELECT value FROM settings WHERE key='_cloud_pending_email' AND commerce_id=?1",
                             commerce_id)
                  .value(),
              "awa@example.com");

    // Once an account exists, creating needs a session.
    r = post_json(port(), "/api/local/commerce/creer-local",
                  R"({"name":"Autre","owner_name":"X","pin":"12345678"})");
    // The body sent here is valid, with an eight-digit PIN, so the refusal can only come from the
    // missing session.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Connectez-vous à ce poste avant de créer un commerce.");

    // A seller of the commerce, added as the members' routes would.
    testing::add_account(*conn, "USR-V", "Victor", "123456");
    // Written straight to the database, past the rules of the routes. Six digits are enough for
    // this role to sign in later, while an owner's PIN needs at least eight.
    testing::add_membership(*conn, "MBR-V", "USR-V", commerce_id, "Vendeur");

    r = http_request(port(), "GET", "/api/local/comptes");
    ASSERT_EQ(r.status, 200);
    // Victor was added without a password, hence a_password false. The list tells the sign-in
    // screen which ways each account can use and reveals neither secret.
    EXPECT_EQ(r.body,
              "{\"comptes\":[{\"a_password\":true,\"a_pin\":true,\"id\":\"" + owner_id +
                  "\",\"nom\":\"Awa\",\"photo\":null},{\"a_password\":false,\"a_pin\":true,\"id\":\"USR-V\","
                  "\"nom\":\"Victor\",\"photo\":null}]}");
    r = http_request(port(), "GET", "/api/local/commerces");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"commerces\":[{\"cloud\":false,\"derniere_synchro\":null,\"id\":\"" + commerce_id +
                          "\",\"logo\":null,\"nom\":\"Boutique Awa\"}]}");

    // The owner signs in by PIN.
    r = post_json(port(), "/api/local/login",
                  "{\"account_id\":\"" + owner_id + "\",\"secret\":\"12345678\"}");
    // The request named an account but no mode, and the secret was taken as a PIN. The password
    // sign-in by account further down has to say so with "mode".
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"account_id\":\"" + owner_id +
                          "\",\"cloud_etat\":\"pending\",\"commerce\":\"Boutique Awa\","
                          "\"commerce_id\":\"" +
                          commerce_id +
                          "\",\"email\":\"awa@example.com\",\"nom\":\"Awa\","
                          "\"pin_a_changer\":false,\"role\":\"Propriétaire\"}");
    auto set_cookie = session_set_cookie(r).value_or("");
    // The browser's device cookie, sent back from now on as a browser does.
    const std::string device_cookie = r.cookie("tarveno_appareil");
    // The later presence check takes the part of this cookie between '=' and the first '.'. With
    // "tarveno_appareil=abc.def", '=' is at 16 and '.' at 20, so 20 - 16 - 1 = 3 characters are
    // kept and the key is "web:abc".
    ASSERT_FALSE(device_cookie.empty());
    // The pattern already contains "loc-", so the added 32 is the length of the random-looking
    // rest: the token is 36 characters long. A change of token length or of any attribute shows up
    // here.
    ASSERT_EQ(set_cookie.size(),
              std::string("tarveno_local=loc-; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400").size() + 32)
        << set_cookie;
    EXPECT_TRUE(set_cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400"));
    const std::string owner_cookie = session_cookie(r);
    // Drops the cookie's name and '=', 14 characters, to leave the bare token for the
    // Authorization header.
    const std::string owner_token = owner_cookie.substr(std::string("tarveno_local=").size());
    EXPECT_TRUE(owner_token.starts_with("loc-"));
    EXPECT_EQ(r.body.find(owner_token), std::string::npos);  // the token travels only in the cookie

    // ... and by password, with the phone number.
    r = post_json(port(), "/api/local/login", R"({"identifier":" +224600 ","secret":"secret123"})");
    // The phone number was sent with blanks around it and still matches the one given at creation,
    // so the identifier is trimmed before the lookup.
    ASSERT_EQ(r.status, 200) << r.body;
    // ... and by account and password.
    r = post_json(port(), "/api/local/login",
                  "{\"account_id\":\"" + owner_id + "\",\"secret\":\"secret123\",\"mode\":\"password\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    // Each sign-in gets a token of its own. It does not end the earlier session either:
    // owner_cookie, from the first sign-in, is still used below.
    EXPECT_NE(session_cookie(r), owner_cookie);

    r = post_json(port(), "/api/local/login", R"({"account_id":"USR-V","secret":"123456"})");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string seller_cookie = session_cookie(r);
    EXPECT_NE(r.body.find("\"role\":\"Vendeur\""), std::string::npos);
    EXPECT_NE(r.body.find("\"email\":null"), std::string::npos);

    // Guarded routes: the owner passes, the seller is refused.
    r = http_request(port(), "GET", "/api/essai/rapports",
                     {{"Cookie", "theme=sombre; " + owner_cookie + "; " + device_cookie}});
    // The session cookie stood between two others in the header, so it has to be found by name,
    // not by position. This is also the request that brings the device cookie, on which the
    // presence check below depends.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"commerce_id\":\"" + commerce_id + "\"}");
    // The seller has a valid session, so the answer is 403 and not 401: he is known, but his role
    // is not enough.
    r = http_request(port(), "GET", "/api/essai/rapports", {{"Cookie", seller_cookie}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Accès refusé : permission insuffisante pour cette ressource.");
    // Refusals are plain text with a charset, unlike the JSON of successful answers; the accents
    // in the messages need it.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    r = http_request(port(), "POST", "/api/essai/annuler-vente", {{"Cookie", seller_cookie}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Permission « annuler_vente » refusée pour le rôle « Vendeur »");
    // The token is also accepted as a bearer token, without any cookie. This works because it is
    // the same session as owner_cookie.
    r = http_request(port(), "POST", "/api/essai/annuler-vente",
                     {{"Authorization", "Bearer " + owner_token}});
    EXPECT_EQ(r.status, 200) << r.body;
    // An override grants the seller what his role lacks. It ends the
    // sessions that he opened before it: he signs in again.
    testing::set_override(*conn, "MBR-V", "annuler_vente", true);
    r = http_request(port(), "POST", "/api/essai/annuler-vente", {{"Cookie", seller_cookie}});
    // 401 rather than 403: the old session is gone, so the request no longer counts as signed in,
    // even though the member now holds the permission.
    EXPECT_EQ(r.status, 401);
    r = post_json(port(), "/api/local/login", R"({"account_id":"USR-V","secret":"123456"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The variable must be replaced, since the old token stays dead; the last step of this test
    // also needs this new session.
    seller_cookie = session_cookie(r);
    r = http_request(port(), "POST", "/api/essai/annuler-vente", {{"Cookie", seller_cookie}});
    EXPECT_EQ(r.status, 200) << r.body;

    // The presence of the machine's browser is recorded in local mode.
    // The browser that brought its device cookie is recorded, in local mode too.
    EXPECT_EQ(
        db::query_i64(*conn,
                      "SELECT COUNT(*) FROM device_presence WHERE commerce_id=?1 AND client_key=?2 AND "
                      "kind='web' AND account_id=?3 AND device_label='Navigateur' AND revoked_at IS NULL",
                      commerce_id,
                      "web:" + device_cookie.substr(device_cookie.find('=') + 1,
                                                    device_cookie.find('.') - device_cookie.find('=') - 1),
                      owner_id)
            .value(),
        1);

    // Sign-out ends the session and clears the cookie.
    r = http_request(port(), "POST", "/api/local/logout", {{"Cookie", owner_cookie}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // Same name and path as when it was set, with Max-Age=0, which makes a browser drop the cookie
    // at once.
    EXPECT_EQ(session_set_cookie(r), "tarveno_local=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    // A browser would no longer send this cookie. Sending it anyway shows that the session ended
    // on the server, not just in the browser; the bearer form of the same token is tried next.
    r = http_request(port(), "GET", "/api/essai/rapports", {{"Cookie", owner_cookie}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Jeton d'authentification manquant.");
    r = http_request(port(), "GET", "/api/essai/rapports", {{"Authorization", "Bearer " + owner_token}});
    EXPECT_EQ(r.status, 401);
    // Without any credential.
    r = http_request(port(), "POST", "/api/essai/annuler-vente");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Jeton d'authentification manquant.");
    // A signed-in member of the machine may add a commerce.
    r = post_json(port(), "/api/local/commerce/creer-local",
                  R"({"name":"Dépôt","owner_name":"Victor","pin":"87654321"})", {{"Cookie", seller_cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    // No email was given this time, so nothing is provisioned; the first creation, with an email,
    // answered true.
    EXPECT_NE(r.body.find("\"provisioning\":false"), std::string::npos);
}

// Sends malformed and refused requests and compares row counts before and after. The account is
// put in directly so that the machine already has a member, which makes creation require a
// session.
TEST_F(LocalRoad, BadInputIsRefusedAndWritesNothing) {
    testing::add_commerce(*conn, "COM-1", "Boutique");
    testing::add_account(*conn, "USR-1", "Awa", "12345678");
    testing::add_membership(*conn, "MBR-1", "USR-1", "COM-1", "Propriétaire");
    // Counts reveal added or removed rows, not changed values. login_locks is among them, so the
    // failed sign-ins in the table below must not leave a lock row behind either.
    auto snapshot = [&] {
        return std::vector<int64_t>{rows_of(*conn, "accounts"), rows_of(*conn, "commerces"),
                                    rows_of(*conn, "memberships"), rows_of(*conn, "settings"),
                                    rows_of(*conn, "login_locks")};
    };
    const auto before = snapshot();
    struct Case {
        const char* target;
        std::string body;
        const char* content_type;
        int status;
        std::string text;  // the whole body, or its beginning when prefix
        bool prefix = false;
    };
    // One byte more than 2 MiB (2 * 1,048,576 + 1). The JSON around it makes the body a little
    // longer still, so it is over the limit in any case.
    const std::string big(2'097'153, '1');
    // The table also fixes the order of the checks. A creation without "pin" gets 422 even without
    // a session, so the body is read first; one with a seven-digit PIN gets 401, so the session is
    // checked before the PIN's length.
    const Case cases[] = {
        {"/api/local/login", "{\"secret\":", "application/json", 400,
         "Failed to parse the request body as JSON: ", true},
        {"/api/local/login", "{\"account_id\":\"USR-1\"}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `secret`", true},
        {"/api/local/login", "{\"account_id\":\"USR-1\",\"secret\":12345678}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: ", true},
        {"/api/local/login", "{\"account_id\":\"USR-1\",\"secret\":\"12345678\"}", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/local/login", "{\"secret\":\"12345678\"}", "application/json", 400,
         "account_id (PIN) ou identifier (mot de passe) requis."},
        {"/api/local/login", "{\"account_id\":\"\",\"identifier\":\"\",\"secret\":\"x\"}", "application/json",
         400, "account_id (PIN) ou identifier (mot de passe) requis."},
        {"/api/local/login", "{\"account_id\":\"USR-1\",\"secret\":\"12a45678\"}", "application/json", 401,
         "Code PIN invalide."},
        {"/api/local/login", "{\"account_id\":\"USR-9\",\"secret\":\"12345678\"}", "application/json", 401,
         "Compte introuvable."},
        {"/api/local/login", "{\"identifier\":\"USR-1\",\"secret\":\"12345678\"}", "application/json", 401,
         "Identifiant ou mot de passe incorrect."},
        {"/api/local/login", "{\"account_id\":\"USR-1\",\"secret\":\"" + big + "\"}", "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"/api/local/commerce/creer-local", "{\"name\":\"B\",\"owner_name\":\"O\",\"pin\":\"1234567\"}",
         "application/json", 401, "Connectez-vous à ce poste avant de créer un commerce."},
        {"/api/local/commerce/creer-local", "{\"name\":\"B\",\"owner_name\":\"O\"}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `pin`", true},
        {"/api/local/ouvrir-lien", "{}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `url`", true},
    };
    for (const Case& c : cases) {
        // The body is cut to 60 characters so that a failure of the oversized case does not print
        // two megabytes.
        SCOPED_TRACE(std::string(c.target) + " " + c.body.substr(0, 60));
        auto r = http_request(port(), "POST", c.target, {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(r.status, c.status);
        // Parse errors end with details from the JSON reader, so only their fixed beginning is
        // compared; the other messages must match in full.
        if (c.prefix) {
            EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
        } else {
            EXPECT_EQ(r.body, c.text);
        }
    }
    EXPECT_EQ(snapshot(), before);

    // With a session, the creation's own refusals write nothing either.
    auto login = post_json(port(), "/api/local/login", R"({"account_id":"USR-1","secret":"12345678"})");
    // Signing in adds no row to the counted tables, which is why the first snapshot still serves
    // for the comparison at the end.
    ASSERT_EQ(login.status, 200);
    HeaderList cookie = {{"Cookie", session_cookie(login)}};
    // The first body was also sent without a session above and got 401; now its PIN, 7 digits
    // where 8 are required, is what is refused. A name made of blanks counts as missing, and "abc"
    // is 3 characters short of the 6 a password needs.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"name":"B","owner_name":"O","pin":"1234567"})",
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {R"({"name":"  ","owner_name":"O","pin":"12345678"})", "Le nom du commerce est requis."},
        {R"({"name":"B","owner_name":"O","pin":"12345678","password":"abc"})",
         "Le mot de passe doit comporter au moins 6 caractères."},
    };
    for (const auto& [body, text] : refusals) {
        auto r = post_json(port(), "/api/local/commerce/creer-local", body, cookie);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, text);
    }
    EXPECT_EQ(snapshot(), before);
}

// Covers the routes around the sign-in screen. The boot secret, the link program and the log sink
// belong to the whole process rather than to the fixture, so the test has to put each of them back
// for the tests that run after it.
TEST_F(LocalRoad, SignInScreenRoutes) {
    // The boot secret.
    ::unsetenv("TARVENO_BOOT_SECRET");
    // No secret is configured, so a header, whatever it holds, gets 404 and not 401. The running
    // server sees each later change of the variable, so it is read per request.
    auto r = http_request(port(), "GET", "/api/coquille-boot", {{"x-boot-secret", "s"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Pas de secret de démarrage.");
    // An empty secret is no secret: even an empty header does not match it.
    ::setenv("TARVENO_BOOT_SECRET", "", 1);
    for (const HeaderList& h : {HeaderList{}, HeaderList{{"x-boot-secret", ""}}, HeaderList{{"x-boot-secret", "s"}}}) {
        r = http_request(port(), "GET", "/api/coquille-boot", h);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Pas de secret de démarrage.");
    }
    ::setenv("TARVENO_BOOT_SECRET", "secret-de-boot", 1);
    // Near misses of the secret: one character more, one in the wrong case, one missing. A
    // comparison by prefix or one that ignores case would let some of them through.
    const std::pair<std::optional<std::string>, int> boot[] = {
        {"secret-de-boot", 200}, {"secret-de-boot!", 401}, {"secret-de-bOot", 401},
        {"secret-de-boo", 401},  {std::nullopt, 401},      {"", 401},
    };
    for (const auto& [given, status] : boot) {
        HeaderList h;
        // Keeps an absent header apart from an empty one; both must be refused with 401 once a
        // secret is set.
        if (given) h.emplace_back("x-boot-secret", *given);
        r = http_request(port(), "GET", "/api/coquille-boot", h);
        EXPECT_EQ(r.status, status) << given.value_or("(none)");
        EXPECT_EQ(r.body, status == 200 ? "{\"ok\":true}" : "Secret de démarrage invalide.");
    }
    ::unsetenv("TARVENO_BOOT_SECRET");
    // Two empty strings do compare equal, so the route cannot leave the empty secret to this
    // function: it has to answer 404 before comparing.
    EXPECT_TRUE(same_bytes_constant_time("", ""));
    EXPECT_FALSE(same_bytes_constant_time("a", ""));
    // The explicit length 2 keeps the zero byte in the string. A comparison that stops at the
    // first zero byte would call the two equal.
    EXPECT_FALSE(same_bytes_constant_time(std::string("a\0", 2), "a"));

    // The link opener: only the two pages, the process started without a shell.
    set_link_opener_program("true");
    // The "\\n" reaches the server as a JSON escape, so the address arrives with blanks before it
    // and a line break after it. Both are trimmed before the address is matched.
    r = post_json(port(), "/api/local/ouvrir-lien", "{\"url\":\"  " + std::string(kTermsUrl) + "\\n\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // After trimming, the match is exact. Another scheme, a trailing slash, capitals in the host,
    // a query or appended shell text each make it a different address.
    for (const std::string url :
         {"http://tarveno.com/conditions.html", "https://tarveno.com/conditions.html/",
          "https://TARVENO.com/conditions.html", "https://tarveno.com/conditions.html?x=1",
          "https://tarveno.com/conditions.html; rm -rf /"}) {
        r = post_json(port(), "/api/local/ouvrir-lien", "{\"url\":\"" + url + "\"}");
        EXPECT_EQ(r.status, 403) << url;
        EXPECT_EQ(r.body, "Lien non autorisé.");
    }
    // A refused address is logged on one line: a line break in it cannot
    // forge a line of its own, such as a support reference.
    {
        std::vector<std::string> lines;
        // The sink holds a reference to lines, which lives only in this block. It is therefore
        // removed right after the request, before the fatal check that could leave the test early.
        set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
        r = post_json(port(), "/api/local/ouvrir-lien",
                      "{\"url\":\"x\\n[erreur interne] r\u00e9f=deadbeef : faux\\r\\u0007\"}");
        set_log_sink({});
        EXPECT_EQ(r.status, 403);
        ASSERT_EQ(lines.size(), 1u);
        // Control characters are written out: the line break becomes a backslash and 'n', the byte
        // 7 becomes "\x07". The accented letter stays as it is, so the escaping leaves ordinary
        // UTF-8 text readable.
        EXPECT_EQ(lines[0], "[ouvrir-lien] REFUSÉ (hors liste blanche) : x\\n[erreur interne] réf=deadbeef : faux\\r\\x07");
        EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    }
    set_link_opener_program("programme-introuvable-tarveno");
    r = post_json(port(), "/api/local/ouvrir-lien", "{\"url\":\"" + std::string(kPrivacyUrl) + "\"}");
    // The address is one of the two allowed pages, so this failure comes from starting the
    // program, which does not exist. It is reported as 500, apart from the 403 of a refused
    // address.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Impossible d'ouvrir le navigateur sur ce poste.");
    set_link_opener_program("");

    // Logout without any token still clears the cookie.
    r = http_request(port(), "POST", "/api/local/logout");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(session_set_cookie(r), "tarveno_local=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");

    // Accounts list: active members only, byte order of names, deleted
    // commerces out of the commerce list.
    testing::add_commerce(*conn, "COM-1", "Boutique", "2026-01-01T00:00:00+00:00");
    testing::add_commerce(*conn, "COM-2", "Fermé", "2026-01-02T00:00:00+00:00");
    // The commerce is only marked as deleted; its row stays in the table, so the list has to
    // filter it out.
    ASSERT_TRUE(db::execute(*conn, "UPDATE commerces SET deleted=1 WHERE id='COM-2'"));
    ASSERT_TRUE(db::execute(
        *conn,
        "INSERT INTO settings (key, commerce_id, value) VALUES "
        "('_cloud_refresh_token','COM-1',''), ('_cloud_last_sync','COM-1','2026-12-01T10:00:00Z')"));
    // The two ids and names differ only in case. In byte order 'B' (0x42) comes before 'b' (0x62),
    // so Bineta is expected first although she is added second.
    testing::add_account(*conn, "USR-b", "bineta", "123456");
    testing::add_account(*conn, "USR-B", "Bineta", std::nullopt, "motdepasse");
    testing::add_account(*conn, "USR-S", "Sory", "123456");
    ASSERT_TRUE(db::execute(*conn, "UPDATE accounts SET photo_path='' WHERE id='USR-b'"));
    ASSERT_TRUE(db::execute(*conn, "UPDATE accounts SET photo_path='p.jpg' WHERE id='USR-B'"));
    testing::add_membership(*conn, "M1", "USR-b", "COM-1", "Propriétaire");
    testing::add_membership(*conn, "M2", "USR-B", "COM-1", "Caissier");
    // Sory has a working PIN, but his only membership is deactivated, so he must be missing from
    // the list.
    testing::add_membership(*conn, "M3", "USR-S", "COM-1", "Vendeur", "Désactivé");
    const std::string expected =
        "{\"comptes\":[{\"a_password\":true,\"a_pin\":false,\"id\":\"USR-B\",\"nom\":\"Bineta\",\"photo\":"
        "\"p.jpg\"},"
        "{\"a_password\":false,\"a_pin\":true,\"id\":\"USR-b\",\"nom\":\"bineta\",\"photo\":null}]}";
    // An empty commerce_id means no filter, and an unknown parameter is ignored, so the three
    // addresses give the same list.
    for (const char* target : {"/api/local/comptes", "/api/local/comptes?commerce_id=",
                               "/api/local/comptes?commerce_id=COM-1&x=1"}) {
        r = http_request(port(), "GET", target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected) << target;
    }
    // An unknown commerce gives an empty list, not an error, whereas a repeated commerce_id is
    // refused with 400 just below instead of one of the two being picked.
    r = http_request(port(), "GET", "/api/local/comptes?commerce_id=COM-9");
    EXPECT_EQ(r.body, "{\"comptes\":[]}");
    r = http_request(port(), "GET", "/api/local/comptes?commerce_id=a&commerce_id=b");
    EXPECT_EQ(r.status, 400);
    r = http_request(port(), "GET", "/api/local/commerces");
    EXPECT_EQ(
        r.body,
        "{\"commerces\":[{\"cloud\":false,\"derniere_synchro\":\"2026-12-01T10:00:00Z\",\"id\":\"COM-1\","
        "\"logo\":null,\"nom\":\"Boutique\"}]}");
}

// With the local mode off, each of these routes must answer 404 with its own text. It uses a
// server of its own, since the fixture above always starts one with its default mode.
TEST(LocalRoutesOutsideLocalMode, AnswerNotFound) {
    // Declared before the server so that it is destroyed after it: the database's directory
    // outlives the server that uses it.
    testing::TempDir dir;
    testing::TestServer server(testing::TestServerOptions{.db_path = dir.file("web.db"), .local = false});
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        std::string text;
    };
    // The sign-in and creation bodies are well formed, so the 404 comes from the mode and not from
    // the input.
    const Case cases[] = {
        {"POST", "/api/local/login", R"({"account_id":"USR-1","secret":"12345678"})",
         "Auth locale désactivée."},
        {"GET", "/api/local/comptes", "", "Auth locale désactivée."},
        {"GET", "/api/local/commerces", "", "Mode local requis."},
        {"POST", "/api/local/logout", "", "Auth locale désactivée."},
        {"GET", "/api/coquille-boot", "", "Indisponible."},
        {"POST", "/api/local/ouvrir-lien", "{\"url\":\"x\"}", "Disponible uniquement sur le poste."},
        {"POST", "/api/local/commerce/creer-local", R"({"name":"B","owner_name":"O","pin":"12345678"})",
         "Mode local requis."},
    };
    for (const Case& c : cases) {
        auto r =
            http_request(server.port(), c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
        EXPECT_EQ(r.status, 404) << c.target;
        EXPECT_EQ(r.body, c.text) << c.target;
    }
    auto conn = open_pooled_connection(dir.file("web.db")).value();
    // The creation request above would be acceptable on an empty local machine, so a zero count
    // shows that it was refused before anything was written.
    EXPECT_EQ(rows_of(*conn, "commerces"), 0);
}

}  // namespace
}  // namespace tarveno

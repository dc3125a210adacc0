// Sign-in, session refresh and the cloud user, against the fake cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/cloud_fixture.hpp"
#include "server/cloud/client.hpp"

namespace tarveno {
namespace {

using testing::FakeCloud;
using testing::Fault;

// Drives sign-in, refresh and user lookup against a fake cloud, checking both the recorded
// requests and the exact value or error text given back. The fixture supplies a cloud, a client
// bound to it and one confirmed user; a fault set on a path takes the place of the cloud's normal
// answer there. Tokens come from sign_in or issue_access_token and go on to refresh_session and
// fetch_cloud_user. The tests without the fixture cover an unset address, a time limit and
// connection reuse, with a client of their own.
const std::string kNoConnection(kNoConnectionText);
const std::string kRefused = "Identifiants refusés : e-mail ou mot de passe incorrect.";
const std::string kUnconfirmed =
    "E-mail non confirmé : ouvrez le message envoyé à votre adresse et cliquez le lien de confirmation, puis "
    "réessayez.";

// Members are built in the order written, so cloud must stay first: both the client and user_id
// are made from it. Each test gets its own fixture, so tokens, faults and recorded calls do not
// leak from one test to the next.
class CloudAuthTest : public ::testing::Test {
  protected:
    FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    std::string user_id = cloud.add_user("marie@example.com", "secret-1");
};

TEST_F(CloudAuthTest, SignInSendsPublicKeyOnlyAndGivesSession) {
    auto s = sign_in(client, "marie@example.com", "secret-1");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->access_token.empty());
    EXPECT_FALSE(s->refresh_token.empty());
    EXPECT_EQ(s->expires_in, 3600);

    auto calls = cloud.calls_to("/auth/v1/token");
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.query, "grant_type=password");
    EXPECT_EQ(c.header("apikey"), std::string(FakeCloud::kAnonKey));
    // No user token exists before sign-in, so the key travels in apikey alone; fetch_cloud_user,
    // by contrast, sends both headers.
    EXPECT_FALSE(c.header("authorization"));
    EXPECT_EQ(c.header("content-type"), "application/json");
    // Compared as one text, so the key order and the absence of blanks count as well.
    EXPECT_EQ(c.body, R"({"email":"marie@example.com","password":"secret-1"})");
}

TEST_F(CloudAuthTest, SignInRefusalTexts) {
    cloud.add_user("new@example.com", "secret-2", /*confirmed=*/false);
    EXPECT_EQ(sign_in(client, "marie@example.com", "wrong").error(), kRefused);
    EXPECT_EQ(sign_in(client, "new@example.com", "secret-2").error(), kUnconfirmed);

    struct Case {
        Fault fault;
        std::string expected;
        // Set where the rest of the message is not pinned: only its start is compared.
        bool prefix = false;
    };
    // 400 and 401 give the refused text unless the body carries the email_not_confirmed code or
    // the words "Email not confirmed" in that very case. Other statuses show the status and the
    // body, so an empty body leaves a trailing blank. A 200 without a refresh token is an
    // unreadable answer, not a session.
    std::vector<Case> cases = {
        {Fault::answer(400, R"({"error_code":"email_not_confirmed"})"), kUnconfirmed},
        {Fault::answer(401, "oops: Email not confirmed (again)"), kUnconfirmed},
        {Fault::answer(400, "EMAIL NOT CONFIRMED"), kRefused},
        {Fault::answer(401, ""), kRefused},
        {Fault::answer(403, "nope"), "Le cloud a refusé la connexion (403 Forbidden). nope"},
        {Fault::answer(500, ""), "Le cloud a refusé la connexion (500 Internal Server Error). "},
        {Fault::answer(599, "x"), "Le cloud a refusé la connexion (599 <unknown status code>). x"},
        {Fault::answer(200, R"({"access_token":"a"})"), "réponse auth illisible : ", true},
        {Fault::broken(), "réponse auth illisible : ", true},
        {Fault::dropped(), kNoConnection},
    };
    for (const auto& c : cases) {
        cloud.set_fault("/auth/v1/token", c.fault);
        // The address and password are right here, so each failure comes from the fault alone.
        auto r = sign_in(client, "marie@example.com", "secret-1");
        ASSERT_FALSE(r) << c.expected;
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected);
        }
    }
}

TEST_F(CloudAuthTest, RefreshRotatesAndOldTokenIsRefused) {
    auto first = sign_in(client, "marie@example.com", "secret-1");
    ASSERT_TRUE(first);
    auto second = refresh_session(client, first->refresh_token);
    ASSERT_TRUE(second) << second.error();
    // Both tokens change at a refresh, so a caller must store the new pair and drop the old one.
    EXPECT_NE(second->refresh_token, first->refresh_token);
    EXPECT_NE(second->access_token, first->access_token);

    auto c = cloud.calls_to("/auth/v1/token").back();
    EXPECT_EQ(c.query, "grant_type=refresh_token");
    EXPECT_EQ(c.body, R"({"refresh_token":")" + first->refresh_token + R"("})");
    EXPECT_FALSE(c.header("authorization"));

    // The used token is gone: only the rotated one works.
    EXPECT_EQ(refresh_session(client, first->refresh_token).error(), "session cloud expirée");
    // Runs after the used token was refused, which also shows that trying an old token again does
    // not end the rotated session.
    EXPECT_TRUE(refresh_session(client, second->refresh_token));
}

TEST_F(CloudAuthTest, RefreshStatusTexts) {
    struct Case {
        Fault fault;
        std::string expected;
        bool prefix = false;
    };
    // 400, 401 and 403 mean the session is over; the other error statuses say only that the cloud
    // is unavailable, with the number and without the body ("boom" does not appear).
    std::vector<Case> cases = {
        {Fault::answer(400), "session cloud expirée"},
        {Fault::answer(401), "session cloud expirée"},
        {Fault::answer(403), "session cloud expirée"},
        {Fault::answer(402), "cloud indisponible (402)"},
        {Fault::answer(404), "cloud indisponible (404)"},
        {Fault::answer(429), "cloud indisponible (429)"},
        {Fault::answer(500, "boom"), "cloud indisponible (500)"},
        {Fault::answer(200, R"({"access_token":"a"})"), "réponse refresh illisible : ", true},
        {Fault::dropped(), kNoConnection},
    };
    for (const auto& c : cases) {
        cloud.set_fault("/auth/v1/token", c.fault);
        auto r = refresh_session(client, "whatever");
        ASSERT_FALSE(r);
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
            // An unreadable answer must not read like an expired session, which is a different
            // outcome for the user.
            EXPECT_EQ(r.error().find("expir"), std::string::npos) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected);
        }
    }
}

TEST_F(CloudAuthTest, CloudUserInUserModeAndExpiredSession) {
    std::string factors = R"([{"id":"f1","factor_type":"totp","status":"verified"}])";
    std::string mfa_id = cloud.add_user("mfa@example.com", "secret-3", true, factors);
    std::string token = cloud.issue_access_token(mfa_id);
    auto u = fetch_cloud_user(client, token);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, mfa_id);
    EXPECT_EQ(u->email, "mfa@example.com");
    EXPECT_EQ(mfa_state(*u), true);
    auto c = cloud.calls_to("/auth/v1/user").back();
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.header("apikey"), std::string(FakeCloud::kAnonKey));
    EXPECT_EQ(c.header("authorization"), "Bearer " + token);

    auto plain = fetch_cloud_user(client, cloud.issue_access_token(user_id));
    ASSERT_TRUE(plain);
    // This user was added without factors, and the state is then unknown (nullopt), not false.
    EXPECT_EQ(mfa_state(*plain), std::nullopt);

    cloud.revoke_access_token(token);
    EXPECT_FALSE(fetch_cloud_user(client, token));
    auto ids = fetch_member_commerce_ids(client, token);
    ASSERT_FALSE(ids);
    // After the revocation the user lookup just fails, while the member list keeps the HTTP status
    // in its error text.
    EXPECT_TRUE(ids.error().starts_with("commerces : 401 Unauthorized ")) << ids.error();

    // A 200 answer without an id gives no user, even with a valid token.
    cloud.set_fault("/auth/v1/user", Fault::answer(200, R"({"email":"x"})"));
    EXPECT_FALSE(fetch_cloud_user(client, cloud.issue_access_token(user_id)));
}

TEST_F(CloudAuthTest, HeaderInjectionIsRefusedBeforeSending) {
    cloud.clear_calls();
    // The line break in the token would end the Authorization header and start another one. No
    // recorded call means the refusal comes before anything is sent.
    EXPECT_FALSE(fetch_cloud_user(client, "abc\r\nX-Evil: 1"));
    EXPECT_EQ(cloud.calls().size(), 0u);
}

TEST(CloudAuthNoCloudTest, EmptyBaseUrlIsNoConnection) {
    CloudClient client = new_cloud_client(CloudConfig{});
    // An empty address gives the same text as a dropped connection, with no cloud running at all.
    EXPECT_EQ(sign_in(client, "a@b.c", "x").error(), kNoConnection);
    EXPECT_EQ(refresh_session(client, "r").error(), kNoConnection);
    EXPECT_FALSE(fetch_cloud_user(client, "t"));
}

TEST(CloudTimeoutTest, SilentCloudDoesNotBlockBeyondTheLimit) {
    FakeCloud cloud;
    cloud.add_user("a@b.c", "secret-1");
    cloud.set_fault("/auth/v1/token", Fault::delayed(std::chrono::milliseconds(4000)));
    // Both limits, 500 ms and 300 ms, are far below the 4000 ms delay. The 3000 ms bound checked
    // below leaves room for a slow machine and still falls short of the delayed answer.
    CloudClient client = testing::client_for(
        cloud, false, CloudTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    auto r = sign_in(client, "a@b.c", "secret-1");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoConnection);
    // The call gave up on its own limit, well before the cloud would have answered.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    cloud.clear_faults();
}

TEST(CloudTimeoutTest, ConnectionsAreReused) {
    FakeCloud cloud;
    std::string id = cloud.add_user("a@b.c", "secret-1");
    CloudClient client = testing::client_for(cloud);
    std::string token = cloud.issue_access_token(id);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch_cloud_user(client, token));
    CloudClient copy = client;
    ASSERT_TRUE(fetch_cloud_user(copy, token));
    // Six requests, five by client and one by its copy, share one connection: copying a client
    // does not open a new one.
    EXPECT_EQ(cloud.connections_accepted(), 1u);
}

}  // namespace
}  // namespace tarveno

// Request credentials, local sessions, member resolution and the device gate,
// on the state directly.
#include "server/routes/guards.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/auth_fixture.hpp"
#include "core/base/dates.hpp"
#include "server/db_pool.hpp"
#include "core/base/digest.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

// Each pair goes through add in list order, so a list may name the same header twice. The
// two-Authorization check below needs both the repetition and the order to be kept.
Headers headers(std::initializer_list<std::pair<const char*, std::string>> fields) {
    Headers h;
    for (const auto& [k, v] : fields) h.add(k, v);
    return h;
}

TEST(Credentials, BearerToken) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> token;
    };
    // The scheme must be "Bearer", in that case, followed by one space; what comes after it is the
    // token, untrimmed, so "Bearer  spaced " gives " spaced " with both of its spaces. An empty
    // token is still a value and differs from nullopt. A tab inside is accepted, while the byte
    // 0x7F or a non-ASCII character makes the whole header count as absent.
    const Case cases[] = {
        {"Bearer abc.def", "abc.def"},   {"Bearer ", ""},
        {"Bearer  spaced ", " spaced "}, {"Bearer a\tb", "a\tb"},
        {"bearer abc", std::nullopt},    {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},     {"Bearer ab\x7F", std::nullopt},
        {"Bearer é", std::nullopt},      {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Headers h;
        // A null value leaves the header out altogether, which is how the last row stands for a
        // request without Authorization.
        if (c.value) h.add("Authorization", *c.value);
        EXPECT_EQ(bearer_token(h), c.token) << c.value.value_or("(none)");
    }
    // Only the first Authorization header counts.
    EXPECT_EQ(bearer_token(headers({{"Authorization", "Basic x"}, {"Authorization", "Bearer y"}})),
              std::nullopt);
}

TEST(Credentials, CookieValue) {
    struct Case {
        std::string header;
        std::optional<std::string> value;
    };
    // Pairs are split at semicolons and the spaces around a pair are dropped, but the name must
    // then match in full right up to the "=": a space before it or an extra leading letter finds
    // nothing. The first of two equal names wins. Only the first "=" separates, so "a=b" survives
    // as a value. A name without "=" gives nullopt, whereas "tarveno_local=" gives an empty
    // string.
    const Case cases[] = {
        {"tarveno_local=loc-1", "loc-1"},
        {"a=1; tarveno_local=loc-2; b=3", "loc-2"},
        {"  tarveno_local=loc-3  ;x", "loc-3"},
        {"tarveno_local=loc-4; tarveno_local=loc-5", "loc-4"},
        {"tarveno_local = loc-6", std::nullopt},
        {"xtarveno_local=loc-7", std::nullopt},
        {"tarveno_local", std::nullopt},
        {"tarveno_local=", ""},
        {"tarveno_local=a=b", "a=b"},
        {"flag; tarveno_local=v", "v"},
        {"tarveno_local=é", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookie_value(headers({{"Cookie", c.header}}), "tarveno_local"), c.value) << c.header;
    }
    EXPECT_EQ(cookie_value(Headers{}, "tarveno_local"), std::nullopt);
}

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The state's pool runs on a connection of its own, while the tests write through
        // db.conn(). The tests depend on both seeing the same database.
        state.pool = DbPool::open_database(db.open_another(), db.path());
        state.local = true;
        // The lambda reads now at each call, so a test moves time forward simply by adding to that
        // field.
        set_clock_for_tests([this] { return now; });
    }
    // The installed clock holds a pointer to this fixture, so it has to be replaced before the
    // fixture is destroyed; otherwise a later clock read would go through a dangling pointer.
    void TearDown() override { set_clock_for_tests({}); }
    // A session of Awa's membership MBR-1 (a "Vendeur" of COM-1, written on
    // first use), standing on the rights that the membership holds.
    void put_session(const std::string& token, MonoTime created) {
        add_member("USR-1", "MBR-1", "Vendeur");
        // Taken only after add_member has finished its database work, so the lock covers nothing
        // but the map write.
        std::lock_guard lock(state.local_sessions->lock);
        // The entry is written straight into the map and not through insert_local_session, so no
        // pruning happens and created may lie in the past. The tests need that to plant sessions
        // that have already expired.
        state.local_sessions->entries[token] =
            LocalSession{"USR-1", "MBR-1", "COM-1", "Awa", "Boutique", created, {"Vendeur", "Actif", ""}};
    }
    // Each row is added only when its id is not there yet, in the order commerce, account,
    // membership, so the helper can be called again and again; put_session does so thousands of
    // times in one test. A membership that exists keeps its first role, even if another one is
    // passed.
    void add_member(const std::string& account, const std::string& membership, const std::string& role) {
        auto& c = db.conn();
        auto has = [&](const char* sql, const std::string& id) {
            return db::query_i64(c, sql, id).value().value_or(0) > 0;
        };
        if (!has("SELECT COUNT(*) FROM commerces WHERE id=?1", "COM-1")) testing::add_commerce(c, "COM-1", "Boutique");
        if (!has("SELECT COUNT(*) FROM accounts WHERE id=?1", account))
            testing::add_account(c, account, account, std::nullopt);
        if (!has("SELECT COUNT(*) FROM memberships WHERE id=?1", membership))
            testing::add_membership(c, membership, account, "COM-1", role);
    }
    // Counts what is stored, expired entries included, since nothing is pruned here. It takes the
    // sessions' lock itself, so call it without holding that lock.
    size_t session_count() {
        std::lock_guard lock(state.local_sessions->lock);
        return state.local_sessions->entries.size();
    }
    testing::TestDb db;
    AppState state;
    // Start of the injected clock. The presence tests compare stored texts with this time plus the
    // seconds they add, whereas session ages are measured from MonoClock values.
    TimePoint now = *parse_time("2026-12-12T08:30:00Z");
};

TEST_F(StateTest, LocalSessionLifetime) {
    using std::chrono::seconds;
    MonoTime t = MonoClock::now();
    // A session lives 86,400 seconds. This one has a second left, which gives the test time to
    // run, and the next one is a millisecond past the limit.
    put_session("loc-young", t - seconds(86399));
    put_session("loc-old", t - seconds(86400) - std::chrono::milliseconds(1));
    // A key without the "loc-" prefix, so that the two lookups of it further down differ only in
    // whether a bearer header or a cookie carries the token.
    put_session("abc", t);
    auto young = find_local_session(state, headers({{"Cookie", "tarveno_local=loc-young"}}));
    ASSERT_TRUE(young);
    EXPECT_EQ(young->membership_id, "MBR-1");
    EXPECT_EQ(young->commerce_name, "Boutique");
    // The lookup itself deletes the expired entry it meets: three were stored, and the count that
    // follows is two.
    EXPECT_FALSE(find_local_session(state, headers({{"Cookie", "tarveno_local=loc-old"}})));
    EXPECT_EQ(session_count(), 2u);  // the expired entry is gone
    // A bearer token is looked up as it is; a cookie needs the prefix.
    EXPECT_TRUE(find_local_session(state, headers({{"Authorization", "Bearer abc"}})));
    EXPECT_FALSE(find_local_session(state, headers({{"Cookie", "tarveno_local=abc"}})));
    // Any bearer token hides the cookie.
    EXPECT_FALSE(find_local_session(
        state, headers({{"Authorization", "Bearer cloud"}, {"Cookie", "tarveno_local=loc-young"}})));
    // Web mode has no local sessions.
    state.local = false;
    // The same cookie was accepted at the start of this test, so the refusal comes from the mode
    // and not from the session.
    EXPECT_FALSE(find_local_session(state, headers({{"Cookie", "tarveno_local=loc-young"}})));
}

TEST_F(StateTest, InsertPrunesAndEmptiesAbove4095) {
    MonoTime t = MonoClock::now();
    // Together with the expired entry this makes 4,096 stored sessions. The first insert drops the
    // expired one, finds 4,095 left, which is not above the limit, and adds its own to reach
    // 4,096. The second insert finds 4,096 live ones, clears the map and adds its own, leaving
    // one.
    for (int i = 0; i < 4095; ++i) put_session("loc-" + std::to_string(i), t);
    // Created exactly one lifetime before t, so by the time the insert runs its age has reached
    // the 86,400 seconds at which it is pruned.
    put_session("loc-expired", t - std::chrono::seconds(86400));
    add_member("USR-2", "MBR-2", "Caissier");
    // The role handed in is not kept: the session acts with the membership's.
    MemberContext m{"USR-2", "MBR-2", "COM-1", "Propriétaire", "Binta", "Boutique"};
    insert_local_session(state, "loc-new", m);
    EXPECT_EQ(session_count(), 4096u);  // 4,095 live ones kept, the expired one dropped
    insert_local_session(state, "loc-newer", m);
    EXPECT_EQ(session_count(), 1u);  // 4,096 live ones: the map was emptied first
    auto found = find_local_session(state, headers({{"Authorization", "Bearer loc-newer"}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->role, "Caissier");
    remove_local_session(state, "loc-newer");
    // Removing a token that is not stored does nothing; the map is already empty after the line
    // before.
    remove_local_session(state, "loc-unknown");
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(StateTest, AuthenticationOffResolvesTheOwner) {
    state.local = false;
    // With dev_open set and local mode off, a request without credentials resolves to a member of
    // the commerce held in server_commerce.
    state.dev_open = true;
    state.server_commerce.set("COM-1");
    auto& c = db.conn();
    testing::add_commerce(c, "COM-1", "Boutique");
    testing::add_account(c, "USR-A", "Admin", std::nullopt);
    testing::add_account(c, "USR-O", "Owner", std::nullopt);
    // The administrator is written first and has the lower ids, so picking MBR-O below shows that
    // the role decides, not the insertion or id order.
    testing::add_membership(c, "MBR-A", "USR-A", "COM-1", "Administrateur");
    testing::add_membership(c, "MBR-O", "USR-O", "COM-1", "Propriétaire");
    auto m = resolve_member(state, Headers{});
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->membership_id, "MBR-O");
    // A suspended membership no longer counts, so the choice falls to the administrator instead of
    // failing.
    ASSERT_TRUE(db::execute(c, "UPDATE memberships SET mstatus='Suspendu' WHERE id='MBR-O'"));
    m = resolve_member(state, Headers{});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->membership_id, "MBR-A");
    // MBR-A is still active, but without a server commerce there is nothing to match it against,
    // so the caller is refused as a non-member.
    state.server_commerce.set("");
    m = resolve_member(state, Headers{});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().status, 403);
    EXPECT_EQ(m.error().message, "Votre compte n'est pas rattaché à un membre actif de ce commerce.");
    // With authentication on and no credential.
    state.dev_open = false;
    // A missing credential answers 401, unlike the 403 above for a caller who is let in but has no
    // membership.
    auto ctx = resolve_auth_context(state, Headers{});
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().status, 401);
    EXPECT_EQ(ctx.error().message, "Jeton d'authentification manquant.");
}

TEST(DeviceLabel, FromTheUserAgent) {
    // The agents overlap, so the order of the checks matters. The Edge and Opera strings also
    // contain "Chrome" and "Safari", and the Chrome ones contain "Safari", so the more specific
    // mark has to win. In the same way the iPhone string contains "Mac OS X" and the Android one
    // "Linux". An agent that is not recognised, or an empty one, gives "Navigateur" with no system
    // after it.
    const std::pair<const char*, const char*> cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
         "Safari/537.36 Edg/120.0",
         "Edge · Windows"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 "
         "Safari/604.1",
         "Safari · iOS"},
        {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36",
         "Chrome · Android"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox · Linux"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/120 Safari/537.36 OPR/105",
         "Opera · macOS"},
        {"curl/8.0", "Navigateur"},
        {"", "Navigateur"},
    };
    for (const auto& [ua, label] : cases) EXPECT_EQ(browser_label(ua), label) << ua;
}

class DeviceGate : public StateTest {
  protected:
    // The base set-up switches local mode on, so it must run before the line that switches it off.
    // In local mode the gate lets revoked devices through, and the refusals tested here would not
    // occur.
    void SetUp() override {
        StateTest::SetUp();
        state.local = false;
        testing::add_commerce(db.conn(), "COM-1", "Boutique");
    }
    // Gives opened_at first and last_seen_at second, for COM-1 only. A nullopt means that the
    // device has no row, which is how a test sees that nothing was registered.
    std::optional<std::pair<std::string, std::string>> row(const std::string& key) {
        auto st = db.conn().prepare(
            "SELECT opened_at, last_seen_at FROM device_presence WHERE commerce_id='COM-1' AND "
            "client_key=?1");
        st.bind(1, key);
        if (!st.step().value()) return std::nullopt;
        return std::make_pair(st.text(0), st.text(1));
    }
    // Passed directly to the device functions. No account or membership row is written for it in
    // this fixture, because these tests do not go through member resolution.
    MemberContext member{"USR-1", "MBR-1", "COM-1", "Vendeur", "Awa", "Boutique"};
};

TEST_F(DeviceGate, KeysOfShellAndBrowsers) {
    ASSERT_TRUE(
        db.conn().exec("UPDATE sync_state SET device_id = '" + std::string(32, 'a') + "' WHERE id = 1"));
    // A bearer token that starts with "loc-" marks the desktop shell and outweighs the User-Agent:
    // "Firefox" is sent here, yet the label is the application's. No session is stored, so the
    // prefix alone decides.
    auto info = device_label_from_headers(
        db.conn(), headers({{"Authorization", "Bearer loc-x"}, {"User-Agent", "Firefox"}}), member);
    EXPECT_EQ(info.client_key, "dev:" + std::string(32, 'a'));
    EXPECT_EQ(info.kind, "coquille");
    EXPECT_EQ(info.device_label, "Application bureau");
    // An unreadable device id is the local one.
    ASSERT_TRUE(db.conn().exec("ALTER TABLE sync_state RENAME TO sync_state_hidden"));
    // The bare prefix "loc-" is already enough for the shell. With its table renamed the device id
    // cannot be read, and the key falls back to a fixed one instead of failing the request.
    EXPECT_EQ(
        device_label_from_headers(db.conn(), headers({{"Authorization", "Bearer loc-"}}), member).client_key,
        "dev:local");
    // Put back before the browser cases, so that none of their results can stem from the missing
    // table.
    ASSERT_TRUE(db.conn().exec("ALTER TABLE sync_state_hidden RENAME TO sync_state"));
    // A short bearer token or a local cookie is a browser.
    info = device_label_from_headers(db.conn(), headers({{"Authorization", "Bearer loc"}}), member);
    // Without a device header the key is built from the member's account id.
    EXPECT_EQ(info.client_key, "web:auto:USR-1");
    EXPECT_EQ(info.kind, "web");
    info = device_label_from_headers(db.conn(), headers({{"x-tarveno-appareil", "abc123ef"}}), member);
    EXPECT_EQ(info.client_key, "web:abc123ef");
    // An empty device header counts as none, so the key is the automatic one and not a bare
    // "web:".
    info = device_label_from_headers(db.conn(), headers({{"x-tarveno-appareil", ""}}), member);
    EXPECT_EQ(info.client_key, "web:auto:USR-1");
}

TEST_F(DeviceGate, RevokedRefusedUnknownRegisteredPresenceOnceAMinute) {
    Headers browser = headers({{"x-tarveno-appareil", "dev12345"}, {"User-Agent", "Firefox"}});
    // A brand-new device (the layer just issued its id) passes and leaves no row.
    Headers fresh = headers({{"x-tarveno-appareil", "new12345"}, {"x-tarveno-appareil-neuve", "1"}});
    EXPECT_TRUE(check_device_access(state, fresh, member));
    // Neither the gate nor the presence update may write for a request marked as new, so the row
    // is looked for only after both have run.
    touch_device_presence(state, fresh, member);
    EXPECT_FALSE(row("web:new12345"));
    // The next request registers it.
    EXPECT_TRUE(check_device_access(state, browser, member));
    // The gate call alone created this row, with both times taken from the injected clock;
    // touch_device_presence has not yet run for this device.
    EXPECT_EQ(row("web:dev12345"),
              std::make_pair(std::string("2026-12-12T08:30:00Z"), std::string("2026-12-12T08:30:00Z")));
    // Presence is rewritten once the stored time is 60 seconds old. At 59 seconds the text stays
    // as it was; one second more brings it to 08:31:00.
    now += std::chrono::seconds(59);
    touch_device_presence(state, browser, member);
    EXPECT_EQ(row("web:dev12345")->second, "2026-12-12T08:30:00Z");
    now += std::chrono::seconds(1);
    touch_device_presence(state, browser, member);
    // Only last_seen_at moves on; opened_at keeps the time of registration.
    EXPECT_EQ(row("web:dev12345"),
              std::make_pair(std::string("2026-12-12T08:30:00Z"), std::string("2026-12-12T08:31:00Z")));
    // A time in another form is rewritten at once.
    ASSERT_TRUE(db::execute(db.conn(), "UPDATE device_presence SET last_seen_at='2026-12-12 08:31:00'"));
    // The clock has not moved since the last refresh, so age alone would not cause a write. The
    // stored text names the same moment but lacks the "T" and "Z", and that form is what triggers
    // the rewrite.
    touch_device_presence(state, browser, member);
    EXPECT_EQ(row("web:dev12345")->second, "2026-12-12T08:31:00Z");

    // Revoked: refused outside local mode, nothing written.
    ASSERT_TRUE(db::execute(db.conn(), "UPDATE device_presence SET revoked_at='2026-12-12T08:32:00Z'"));
    auto gate = check_device_access(state, browser, member);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().status, 403);
    EXPECT_EQ(gate.error().message, "Cet appareil a été révoqué. Contactez l'administrateur du commerce.");
    // In local mode the gate lets it through, and presence still refreshes.
    state.local = true;
    EXPECT_TRUE(check_device_access(state, browser, member));
    // From 08:31:00, the last time written, 120 seconds lead to the 08:33:00 expected below.
    now += std::chrono::seconds(120);
    touch_device_presence(state, browser, member);
    EXPECT_EQ(row("web:dev12345")->second, "2026-12-12T08:33:00Z");
    // A presence refresh must leave the revocation in place; if it cleared it, the device would be
    // admitted again as soon as local mode was off.
    EXPECT_EQ(db::query_text(db.conn(), "SELECT revoked_at FROM device_presence").value(),
              "2026-12-12T08:32:00Z");
}

// The gate cannot read the device's row: a revoked device is not let through
// as an unknown one, the request fails with its support reference.
TEST_F(DeviceGate, UnreadableRowFailsTheRequest) {
    Headers browser = headers({{"x-tarveno-appareil", "dev12345"}});
    ASSERT_TRUE(db::execute(db.conn(),
                            "INSERT INTO device_presence (commerce_id, client_key, account_name, kind, opened_at, "
                            "last_seen_at, revoked_at) VALUES ('COM-1', 'web:dev12345', 'Awa', 'web', "
                            "'2026-12-12T08:00:00Z', '2026-12-12T08:00:00Z', '2026-12-12T08:10:00Z')"));
    // Renaming the column after the insert keeps the revoked row in place but makes a query that
    // names revoked_at fail, so the gate meets an error and not an empty result.
    ASSERT_TRUE(db.conn().exec("ALTER TABLE device_presence RENAME COLUMN revoked_at TO revoked_gone"));
    auto gate = check_device_access(state, browser, member);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().status, 500);
    // Only the start is compared, because the support reference that follows is not known
    // beforehand.
    EXPECT_TRUE(gate.error().message.starts_with("Erreur interne du serveur.")) << gate.error().message;
}

// Member resolution of cloud callers, whose token check is already in the
// token cache (no cloud is asked).
class MemberResolution : public StateTest {
  protected:
    void SetUp() override {
        StateTest::SetUp();
        state.local = false;
        auto& c = db.conn();
        testing::add_commerce(c, "COM-1", "Boutique");
        testing::add_commerce(c, "COM-2", "Dépôt");
    }
    // The cache is keyed by the SHA-256 hex of the token, so an entry stored under the plain token
    // would not be found. The current time makes the entry fresh, and the order of commerces
    // matters: the first is the default when no header names one.
    void verified(const std::string& token, std::vector<std::string> commerces, std::optional<std::string> email) {
        std::lock_guard lock(state.token_cache->lock);
        state.token_cache->entries[sha256_hex(token)] =
            CachedVerification{CloudVerification{std::move(commerces), std::move(email), std::nullopt},
                               MonoClock::now()};
    }
    // Ids are built from the arguments: "awa" in "COM-2" gives account USR-awa and membership
    // MBR-awa-COM-2. A second call with the same id and another commerce reuses the account, whose
    // e-mail stays the one first given. The return type is void because ASSERT_TRUE needs that.
    void member(const std::string& id, const std::string& email, const std::string& commerce,
                const std::string& role, int web_access) {
        auto& c = db.conn();
        if (!db::query_i64(c, "SELECT COUNT(*) FROM accounts WHERE id=?1", "USR-" + id).value().value_or(0))
            testing::add_account(c, "USR-" + id, id, std::nullopt, std::nullopt, std::nullopt, email);
        testing::add_membership(c, "MBR-" + id + "-" + commerce, "USR-" + id, commerce, role);
        ASSERT_TRUE(db::execute(c, "UPDATE memberships SET web_access=?1 WHERE id=?2", web_access,
                                "MBR-" + id + "-" + commerce));
    }
};

TEST_F(MemberResolution, CloudCallers) {
    member("awa", "awa@example.com", "COM-1", "Caissier", 1);
    member("awa", "awa@example.com", "COM-2", "Caissier", 1);
    member("binta", "Binta@Example.com", "COM-1", "Vendeur", 1);
    member("BINTA2", "binta@example.COM", "COM-1", "Vendeur", 1);
    member("kadi", "kadi@example.com", "COM-1", "Caissier", 0);
    member("owner", "owner@example.com", "COM-1", "Propriétaire", 0);
    member("admin", "admin@example.com", "COM-1", "Administrateur", 0);
    verified("t-awa", {"COM-1", "COM-2"}, "awa@example.com");
    verified("t-binta", {"COM-1"}, "binta@example.com");
    // Spaces and tabs alone count as no e-mail, so this token and the next one get the same
    // answer.
    verified("t-blank", {"COM-1"}, " \t ");
    verified("t-none", {"COM-1"}, std::nullopt);
    verified("t-kadi", {"COM-1"}, "kadi@example.com");
    verified("t-owner", {"COM-1"}, "owner@example.com");
    verified("t-admin", {"COM-1"}, "admin@example.com");
    struct Case {
        const char* name;
        std::string token;
        // Null sends no header and leads to the caller's first commerce, while an empty string
        // sends an empty header, which is refused as a commerce the caller does not have.
        std::optional<std::string> commerce_header;
        int status;  // 0: resolved
        std::string text_or_membership;
    };
    const std::string kNotMember = "Votre compte n'est pas rattaché à un membre actif de ce commerce.";
    const std::string kNoWeb = "Accès web désactivé pour ce compte. Contactez le propriétaire.";
    const std::string kNoEmail = "Impossible d'identifier votre compte cloud (e-mail manquant).";
    // The header is checked against the commerces of the verified token: t-binta is refused COM-2
    // although that commerce exists. A header with non-ASCII bytes is dropped as if it had not
    // been sent, so the answer is COM-1 and not a refusal. Web access 0 stops a cashier but
    // neither the owner nor an administrator.
    const Case cases[] = {
        {"first commerce without the header", "t-awa", std::nullopt, 0, "MBR-awa-COM-1"},
        {"the commerce the header names", "t-awa", "COM-2", 0, "MBR-awa-COM-2"},
        {"a commerce not among the caller's", "t-binta", "COM-2", 403, "Accès refusé à ce commerce."},
        {"an empty header", "t-awa", "", 403, "Accès refusé à ce commerce."},
        {"a non-ASCII header is ignored", "t-awa", "COM-2\xC3\xA9", 0, "MBR-awa-COM-1"},
        {"two accounts whose e-mails differ only in case", "t-binta", std::nullopt, 409,
         "Plusieurs comptes actifs partagent cet e-mail dans ce commerce — connexion ambiguë refusée. "
         "Contactez le propriétaire."},
        {"a blank e-mail", "t-blank", std::nullopt, 403, kNoEmail},
        {"no e-mail", "t-none", std::nullopt, 403, kNoEmail},
        {"web access 0 for a cashier", "t-kadi", std::nullopt, 403, kNoWeb},
        {"web access 0 for the owner", "t-owner", std::nullopt, 0, "MBR-owner-COM-1"},
        {"web access 0 for an administrator", "t-admin", std::nullopt, 0, "MBR-admin-COM-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h = headers({{"Authorization", "Bearer " + c.token}});
        if (c.commerce_header) h.add("x-commerce-id", *c.commerce_header);
        auto m = resolve_member(state, h);
        // An ASSERT that fails in the loop ends the whole test, so the cases after it do not run;
        // the trace names the one that stopped it.
        if (c.status == 0) {
            ASSERT_TRUE(m) << m.error().message;
            EXPECT_EQ(m->membership_id, c.text_or_membership);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().status, c.status);
            EXPECT_EQ(m.error().message, c.text_or_membership);
        }
    }
    // A deactivated membership is no member.
    ASSERT_TRUE(db::execute(db.conn(), "UPDATE memberships SET mstatus='Désactivé' WHERE id='MBR-kadi-COM-1'"));
    // This member has web access 0 as well and was refused for that above. The answer is now that
    // of a non-member, so an inactive membership is ruled out before web access is considered.
    auto m = resolve_member(state, headers({{"Authorization", "Bearer t-kadi"}}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, kNotMember);
}

TEST_F(MemberResolution, LocalSessionIgnoresTheCommerceHeader) {
    state.local = true;
    // The set-up has already written COM-1; put_session goes through add_member, which finds it
    // and adds only the account and the membership.
    put_session("loc-1", MonoClock::now());
    // COM-2 exists and is named in the header, but the commerce of a local session is fixed by the
    // session itself.
    auto m = resolve_member(state, headers({{"Cookie", "tarveno_local=loc-1"}, {"x-commerce-id", "COM-2"}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->commerce_id, "COM-1");
    EXPECT_EQ(m->membership_id, "MBR-1");
}

TEST_F(MemberResolution, DeviceRevokedInOneCommerceEntersAnother) {
    member("awa", "awa@example.com", "COM-1", "Caissier", 1);
    member("awa", "awa@example.com", "COM-2", "Caissier", 1);
    verified("t-awa", {"COM-1", "COM-2"}, "awa@example.com");
    // The row belongs to COM-1 alone. Its revoked_at is not a valid time, and the device is still
    // refused: a value being there is enough.
    ASSERT_TRUE(db::execute(db.conn(),
                            "INSERT INTO device_presence (commerce_id, client_key, account_id, account_name, "
                            "kind, device_label, opened_at, last_seen_at, revoked_at) VALUES ('COM-1', "
                            "'web:dev12345', 'USR-awa', 'awa', 'web', 'Firefox', 'x', 'x', 'x')"));
    // Only the commerce changes between the two calls; token and device id stay the same. It calls
    // require_member, which applies the device gate as well, where resolve_member stops at the
    // membership.
    auto request = [&](const std::string& commerce) {
        return require_member(state, headers({{"Authorization", "Bearer t-awa"},
                                              {"x-commerce-id", commerce},
                                              {"x-tarveno-appareil", "dev12345"}}));
    };
    auto refused = request("COM-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_EQ(refused.error().message, "Cet appareil a été révoqué. Contactez l'administrateur du commerce.");
    // Presence is kept per commerce and device key, so the revocation in COM-1 says nothing about
    // this request.
    auto other = request("COM-2");
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->membership_id, "MBR-awa-COM-2");
}

// What every pooled connection may not use while it lives: one function, or
// one column of one table.
class PoolRefusal {
  public:
    // Holds all slots while it installs the callback, so that no pooled connection is left out.
    // SQLite keeps one authorizer per connection, so a second refusal on the same pool would
    // replace the first, not add to it.
    PoolRefusal(DbPool& pool, std::string table, std::string name)
        : pool_(pool), table_(std::move(table)), name_(std::move(name)) {
        auto held = pool_.lock_all_slots();
        for (auto& lease : held) sqlite3_set_authorizer(lease->raw(), &refuse, this);
    }
    // Each connection holds a raw pointer to this object, so the callbacks are removed before it
    // goes. The pool is kept by reference and must outlive it.
    ~PoolRefusal() {
        auto held = pool_.lock_all_slots();
        for (auto& lease : held) sqlite3_set_authorizer(lease->raw(), nullptr, nullptr);
    }
    // The connections know the object by its address, and a copy's destructor would lift the
    // refusal while the first object still lived.
    PoolRefusal(const PoolRefusal&) = delete;
    PoolRefusal& operator=(const PoolRefusal&) = delete;

  private:
    // SQLite calls this while it compiles a statement, and a denial makes that compilation fail
    // with an error. For a function the name arrives in b; for a column read a is the table and b
    // the column. Names are compared with exact case, so they must be given as SQLite reports
    // them, such as "count".
    static int refuse(void* data, int action, const char* a, const char* b, const char*, const char*) {
        const auto* self = static_cast<const PoolRefusal*>(data);
        if (action == SQLITE_FUNCTION && self->table_.empty() && b && self->name_ == b) return SQLITE_DENY;
        if (action == SQLITE_READ && a && b && self->table_ == a && self->name_ == b) return SQLITE_DENY;
        return SQLITE_OK;
    }
    DbPool& pool_;
    std::string table_;  // empty for a function
    std::string name_;
};

// The count of active members sharing the caller's e-mail cannot be made:
// the request fails with its support reference, and never goes on with the
// first member of that e-mail (here the owner, whose twin it may be).
TEST_F(MemberResolution, AFailedCountOfMembersSharingTheEmailFailsTheRequest) {
    member("owner", "owner@example.com", "COM-1", "Propriétaire", 1);
    member("twin", "Owner@example.com", "COM-1", "Caissier", 1);
    verified("t-owner", {"COM-1"}, "owner@example.com");
    Headers h = headers({{"Authorization", "Bearer t-owner"}});
    // With the count still working the two spellings of the address give 409. This shows that the
    // 500 further down comes from the refused count alone.
    auto ambiguous = resolve_member(state, h);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().status, 409);
    // Stays in force until the end of the test, on the pooled connections only.
    PoolRefusal no_count(*state.pool, "", "count");
    auto m = resolve_member(state, h);
    ASSERT_FALSE(m) << m->membership_id;
    EXPECT_EQ(m.error().status, 500);
    EXPECT_TRUE(m.error().message.starts_with("Erreur interne du serveur.")) << m.error().message;
}

// A guard whose member lookup or permission read fails refuses with 403; a
// failed count of the members sharing the caller's e-mail fails the request.
TEST_F(MemberResolution, FailingGuardQueriesAnswer403) {
    member("awa", "awa@example.com", "COM-1", "Caissier", 1);
    verified("t-awa", {"COM-1"}, "awa@example.com");
    Headers h = headers({{"Authorization", "Bearer t-awa"}, {"x-tarveno-appareil", "dev12345"}});
    // The cashier may create sales while the queries work, so the refusals that follow for this
    // permission come from the failing reads.
    ASSERT_TRUE(guard_permission(state, h, {PermissionKey::CreateSale}));
    // The member lookup alone fails (the count does not read the commerce).
    {
        // The inner block lifts this refusal before the next case, which must fail for another
        // reason.
        PoolRefusal no_commerce_name(*state.pool, "commerces", "name");
        auto denied = guard_permission(state, h, {PermissionKey::CreateSale});
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().status, 403);
        EXPECT_EQ(denied.error().message,
                  "Votre compte n'est pas rattaché à un membre actif de ce commerce.");
    }
    // No membership can be read at all: the count fails first.
    ASSERT_TRUE(db.conn().exec("ALTER TABLE memberships RENAME TO memberships_away"));
    // The same guard now answers 500 and not 403, because the count reads memberships and runs
    // before the member lookup.
    auto denied = guard_permission(state, h, {PermissionKey::CreateSale});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().status, 500);
    EXPECT_TRUE(denied.error().message.starts_with("Erreur interne du serveur.")) << denied.error().message;
    // Restored before the permission table is hidden; otherwise the count would fail first with
    // 500 and the permission read would not be reached.
    ASSERT_TRUE(db.conn().exec("ALTER TABLE memberships_away RENAME TO memberships"));
    ASSERT_TRUE(db.conn().exec("ALTER TABLE membership_permissions RENAME TO permissions_away"));
    denied = guard_permission(state, h, {PermissionKey::ManageUsers});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().status, 403);
    EXPECT_EQ(denied.error().message, "Accès refusé : permission insuffisante pour cette ressource.");
}

}  // namespace
}  // namespace tarveno

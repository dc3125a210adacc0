// The cloud link state of a commerce, the credential store with its settings
// fallback, the web cursor and the booking of push results.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "server/cloud/link.hpp"
#include "core/sync/cursor.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "core/base/log.hpp"
#include "tests/support/test_db.hpp"
#include "server/cloud/vault.hpp"

namespace tarveno {
namespace {

// A store that keeps entries in memory, or refuses every write.
class MemoryVault : public VaultBackend {
  public:
    // The refusal touches writes alone; reading and removing work the same in both modes.
    explicit MemoryVault(bool refuse = false) : refuse_(refuse) {}
    std::optional<std::string> get(std::string_view user) override {
        auto it = entries.find(std::string(user));
        // An entry holding an empty text reads as missing, so a blank secret is not handed out as
        // a token.
        if (it == entries.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    std::expected<void, std::string> set(std::string_view user, std::string_view secret) override {
        if (refuse_) return std::unexpected(std::string("aucun service de secrets"));
        entries[std::string(user)] = std::string(secret);
        return {};
    }
    void remove(std::string_view user) override { entries.erase(std::string(user)); }
    // Public so that a test can look at what was stored, plant an entry, or clear the store behind
    // the back of the code under test.
    std::map<std::string, std::string> entries;

  private:
    bool refuse_;
};

// The tables that the link state touches, with the shapes of the server's schema.
std::unique_ptr<db::Connection> link_db() {
    auto conn = db::Connection::open(":memory:");
    EXPECT_TRUE(conn);
    // The server's own tables are left out here and added by the tests that need them, which lets
    // the cursor test see what happens without them. The checks in this function are EXPECT
    // because GoogleTest's ASSERT macros work only in functions that return void.
    auto st = (*conn)->exec(
        "CREATE TABLE settings (key TEXT NOT NULL, commerce_id TEXT NOT NULL, value TEXT, "
        "updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (key, commerce_id));"
        "CREATE TABLE sync_operations (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, entity_type TEXT NOT "
        "NULL, "
        "entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT, origin_device TEXT, synced_at TEXT, "
        "created_at TEXT NOT NULL DEFAULT (datetime('now')), retry_at TEXT, "
        "push_unanswered INTEGER NOT NULL DEFAULT 0);");
    EXPECT_TRUE(st);
    return std::move(*conn);
}

// The server's own tables (the web cursor, the refused records), created as
// the migration step that holds them creates them.
void add_server_tables(db::Connection& c) {
    // Runs the SQL of the real migration step, found by its name, so these tables keep the shape
    // that the server gives them.
    for (const auto& step : core_migrations()) {
        if (step.name == "0101_server_tables") {
            ASSERT_TRUE(c.exec(step.sql));
        }
    }
}

// Reads the stored text as it stands, without turning the vault marker into a token, so a test can
// tell a marker from a plain token. A failed query, a missing row and a null value all give
// nothing.
std::optional<std::string> raw_setting(db::Connection& c, const char* key) {
    auto v = db::query_text(c, "SELECT value FROM settings WHERE key=?1 AND commerce_id='C1'", key);
    return v && *v ? **v : std::optional<std::string>{};
}

// The vault and the clock are replaced for the whole process, so TearDown puts both back even for
// tests that set just one. The fixture keeps a shared pointer to the store it installs, which lets
// a test inspect it.
class CloudLinkTest : public ::testing::Test {
  protected:
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::unique_ptr<db::Connection> conn = link_db();
    void SetUp() override { set_vault_backend_for_tests(vault); }
    void TearDown() override {
        set_vault_backend_for_tests(nullptr);
        set_clock_for_tests({});
    }
};

// Follows one commerce from no link to a pending e-mail, a connected link, an expired one and
// finally a deleted one. The state comes from what is stored, with the token looked at before the
// recorded state.
TEST_F(CloudLinkTest, StateFollowsTokenAndPendingEmail) {
    db::Connection& c = *conn;
    EXPECT_EQ(get_cloud_state(c, "C1"), "absent");
    set_cloud_pending_email(c, "C1", "marie@example.com");
    EXPECT_EQ(get_cloud_state(c, "C1"), "pending");

    save_cloud_link(c, "C1", "marie@example.com", "rt-1");
    // When the store accepts the token, the settings hold just a marker and the secret stays in
    // the vault, under "refresh:" followed by the commerce.
    EXPECT_EQ(raw_setting(c, "_cloud_refresh_token"), "__vault__");
    EXPECT_EQ(vault->entries["refresh:C1"], "rt-1");
    EXPECT_EQ(get_cloud_refresh_token(c, "C1"), "rt-1");
    EXPECT_EQ(get_setting_value(c, "_cloud_email", "C1"), "marie@example.com");
    EXPECT_EQ(get_cloud_state(c, "C1"), "connected");  // no stored state
    set_cloud_state(c, "C1", cloud_state_from_error("session cloud expirée"));
    EXPECT_EQ(get_cloud_state(c, "C1"), "expired");

    // The marker without its entry gives no token; the marker row also hides the pending e-mail.
    vault->entries.clear();
    EXPECT_FALSE(get_cloud_refresh_token(c, "C1"));
    EXPECT_FALSE(has_pending_cloud_email(c, "C1"));
    // The "expired" recorded above is still in the settings, yet the state is absent: without a
    // usable token the recorded state does not count.
    EXPECT_EQ(get_cloud_state(c, "C1"), "absent");

    set_cloud_last_sync(c, "C1");
    auto last = get_setting_value(c, "_cloud_last_sync", "C1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 20u);  // "%Y-%m-%dT%H:%M:%SZ"

    // The entry is put back first, so that the empty vault checked below shows that deleting the
    // link removes the secret along with the settings rows.
    vault->entries["refresh:C1"] = "rt-2";
    delete_cloud_link(c, "C1");
    EXPECT_EQ(db::query_i64(c, "SELECT COUNT(*) FROM settings WHERE commerce_id='C1'").value(), 0);
    EXPECT_TRUE(vault->entries.empty());
    EXPECT_EQ(get_cloud_state(c, "C1"), "absent");
}

TEST_F(CloudLinkTest, TokenFallsBackToSettingsWhenTheStoreRefuses) {
    // Takes the place of the store installed by SetUp, and refuses the write that saving the link
    // attempts.
    set_vault_backend_for_tests(std::make_shared<MemoryVault>(/*refuse=*/true));
    save_cloud_link(*conn, "C1", "marie@example.com", "rt-plain");
    // The token itself stands where the marker would be, so reading it back does not need the
    // vault and the link still counts as connected.
    EXPECT_EQ(raw_setting(*conn, "_cloud_refresh_token"), "rt-plain");
    EXPECT_EQ(get_cloud_refresh_token(*conn, "C1"), "rt-plain");
    EXPECT_EQ(get_cloud_state(*conn, "C1"), "connected");
}

// These functions need no database and no fixture. An error text either means that the session has
// expired, which calls for a new sign-in, or leaves the link pending.
TEST(CloudLinkPureTest, StateFromErrorAndResolve) {
    EXPECT_EQ(cloud_state_from_error("session cloud expirée"), "expired");
    // A word that merely resembles the expired message is not enough: the link stays pending.
    EXPECT_EQ(cloud_state_from_error("Expiré"), "pending");
    EXPECT_EQ(cloud_state_from_error("cloud indisponible (500)"), "pending");
    EXPECT_FALSE(resolve_refresh_token(std::nullopt, "C1"));
    EXPECT_FALSE(resolve_refresh_token(std::string(""), "C1"));
    // A stored text that is not the marker is the token itself, as left by the settings fallback.
    EXPECT_EQ(resolve_refresh_token(std::string("tok"), "C1"), "tok");
}

TEST_F(CloudLinkTest, WebCursor) {
    // No table: the cursor cannot be read, which is an error and never the
    // journal's start (a pull from there would fetch the whole journal).
    auto unreadable = sync::read_pull_cursor(*conn, "C1");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is(ErrorKind::Database)) << fmt_core_error(unreadable.error());
    add_server_tables(*conn);
    add_server_tables(*conn);  // a second run finds them standing
    EXPECT_EQ(sync::read_pull_cursor(*conn, "C1").value(), "1970-01-01T00:00:00Z");
    ASSERT_TRUE(db::execute(*conn, "INSERT INTO web_cursor (commerce_id, cursor) VALUES ('C1', '')"));
    // A row that exists with an empty cursor is read as the start of the journal, just like a
    // missing row.
    EXPECT_EQ(sync::read_pull_cursor(*conn, "C1").value(), "1970-01-01T00:00:00Z");
    ASSERT_TRUE(sync::advance_pull_cursor(*conn, "C1", "T|SYN-1"));
    // The second advance replaces the first, so a commerce keeps one cursor. C2, checked last,
    // still reads the start, since each commerce has its own.
    ASSERT_TRUE(sync::advance_pull_cursor(*conn, "C1", "T|SYN-2"));
    EXPECT_EQ(sync::read_pull_cursor(*conn, "C1").value(), "T|SYN-2");
    EXPECT_EQ(sync::read_pull_cursor(*conn, "C2").value(), "1970-01-01T00:00:00Z");
}

// Four records wait in the outbox, three are pushed, and the answer also names ids that were not
// pushed. The test follows each id through the sent mark, the table of refusals and the retry
// time.
TEST_F(CloudLinkTest, PushResultMarksOnlyPushedIdsAndBooksRefusals) {
    db::Connection& c = *conn;
    add_server_tables(c);
    for (const char* id : {"SYN-a", "SYN-b", "SYN-c", "SYN-other"}) {
        ASSERT_TRUE(
            db::execute(c,
                        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                        "created_at) VALUES (?1, 'C1', 'sale', 'V', 'insert', 't')",
                        id));
    }
    // SYN-b is a product here but a sale in the table above. The refusal booked later says
    // "product", which shows that the type is taken from the pushed list and not from the outbox.
    std::vector<PendingOp> pushed = {
        {"SYN-a", "C1", "sale", "V", "insert", std::nullopt, std::nullopt, "t"},
        {"SYN-b", "C1", "product", "P", "upsert", std::nullopt, std::nullopt, "t"},
        {"SYN-c", "C1", "sale", "V", "insert", std::nullopt, std::nullopt, "t"},
    };
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    const TimePoint refused = parse_time("2026-03-05T10:00:00+00:00").value();
    // The clock is held still, so the retry time worked out from it can be compared exactly.
    set_clock_for_tests([&] { return refused; });

    // "SYN-other" was not part of this push: it must stay pending.
    PushResult result{{"SYN-a", "SYN-other"}, {{"SYN-b", "stock"}, {"SYN-ghost", "(non précisé)"}}};
    record_push_result(c, "C1", pushed, result);
    // With the call above, SYN-b is refused three times in all, with a different reason each time.
    for (int round = 0; round < 2; ++round) {
        record_push_result(c, "C1", pushed, PushResult{{}, {{"SYN-b", "stock " + std::to_string(round)}}});
    }
    set_log_sink({});

    auto synced = [&](const char* id) {
        return db::query_text(c, "SELECT synced_at FROM sync_operations WHERE id=?1", id).value();
    };
    ASSERT_TRUE(synced("SYN-a"));
    // The mark put on a sent record starts with "pousse-"; a record whose synced_at is still null
    // stays pending.
    EXPECT_TRUE(synced("SYN-a")->starts_with("pousse-"));
    EXPECT_FALSE(synced("SYN-other"));
    // SYN-b was refused and SYN-c was named in neither list. Both stay pending, so a record on
    // which the answer is silent is not taken for sent.
    EXPECT_FALSE(synced("SYN-b"));
    EXPECT_FALSE(synced("SYN-c"));

    auto st = c.prepare(
        "SELECT op_id, commerce_id, entity_type, reason, first_seen <= last_seen, attempts FROM "
        "sync_rejected_ops "
        "ORDER BY op_id");
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.text(0), "SYN-b");
    EXPECT_EQ(st.text(2), "product");
    // A repeated refusal updates the row it already has: the reason is the latest one, "stock 1"
    // from the second round, and the attempts reach 3.
    EXPECT_EQ(st.text(3), "stock 1");
    EXPECT_EQ(st.i64(4), 1);
    EXPECT_EQ(st.i64(5), 3);
    ASSERT_TRUE(st.step().value());
    // An id that was not in the push is booked all the same, with an empty type because there is
    // no record to take it from.
    EXPECT_EQ(st.text(0), "SYN-ghost");
    EXPECT_EQ(st.text(2), "");
    EXPECT_EQ(st.i64(5), 1);

    // One line for each of the three calls, however many records a call refuses: the first names
    // two.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0],
        "\n[synchro] 2 opération(s) REFUSÉE(S) par le relais (non synchronisées, conservées en attente) : "
        "SYN-b (stock), SYN-ghost ((non précisé)) ; liste complète : GET /api/sync/diagnostics (table "
        "sync_rejected_ops)");
    // The refused record that was pushed carries in the outbox the time at
    // which it may go again, after the wait of its third refusal (the push
    // sends it behind the others once due); the rest do not.
    auto retry_at = [&](const char* id) {
        return db::query_text(c, "SELECT retry_at FROM sync_operations WHERE id=?1", id).value();
    };
    // The wait after the third refusal is four minutes, counted from the held clock: 10:00 becomes
    // 10:04.
    EXPECT_EQ(retry_at("SYN-b"), std::optional<std::string>("2026-03-05T10:04:00+00:00"));
    EXPECT_FALSE(retry_at("SYN-a"));
    EXPECT_FALSE(retry_at("SYN-c"));

    // Both lists empty: nothing written, nothing printed.
    lines.clear();
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    record_push_result(c, "C1", pushed, PushResult{});
    set_log_sink({});
    EXPECT_TRUE(lines.empty());
}

// Refreshes a linked session several times through the pool. Each success must store the new
// refresh token it received, since the next refresh starts from the stored one; each failure must
// leave a state that fits its cause.
TEST_F(CloudLinkTest, LinkedSessionRefreshStoresTheRotatedToken) {
    testing::FakeCloud cloud;
    std::string user = cloud.add_user("marie@example.com", "secret-1");
    CloudClient client = testing::client_for(cloud);
    testing::TestDb db;
    testing::add_commerce(db.conn(), "C1", "Boutique");
    auto pool = DbPool::open_database(db.open_another(), db.path());
    // Borrows a connection just for the length of the given function and hands it back on return,
    // so the test holds none while the refresh takes its own from the pool.
    auto with_conn = [&](auto f) {
        ConnLease lease = pool->acquire_connection();
        return f(*lease);
    };

    auto none = refresh_linked_session(*pool, client, "C1");
    ASSERT_FALSE(none);
    EXPECT_EQ(with_conn([](db::Connection& c) { return get_cloud_state(c, "C1"); }), "absent");
    // Without a stored token the refresh fails before asking the cloud anything, and the state
    // stays absent.
    EXPECT_EQ(cloud.count("/auth/v1/token"), 0u);

    std::string first = cloud.issue_refresh_token(user);
    with_conn([&](db::Connection& c) {
        save_cloud_link(c, "C1", "marie@example.com", first);
        return 0;
    });
    auto s1 = refresh_linked_session(*pool, client, "C1");
    ASSERT_TRUE(s1) << s1.error();
    auto s2 = refresh_linked_session(*pool, client, "C1");  // uses the rotated token
    ASSERT_TRUE(s2) << s2.error();
    // The vault holds the token of the latest session, which replaced the one saved by the first
    // refresh.
    EXPECT_EQ(vault->entries["refresh:C1"], s2->refresh_token);
    EXPECT_EQ(with_conn([](db::Connection& c) { return get_cloud_state(c, "C1"); }), "connected");
    EXPECT_EQ(with_conn([](db::Connection& c) { return get_setting_value(c, "_cloud_email", "C1"); }),
              "marie@example.com");

    cloud.set_fault("/auth/v1/token", testing::Fault::dropped());
    EXPECT_FALSE(refresh_linked_session(*pool, client, "C1"));
    // A lost connection says nothing about the token, so the link becomes pending and keeps it.
    // The refusal of a revoked token, below, marks the link as expired.
    EXPECT_EQ(with_conn([](db::Connection& c) { return get_cloud_state(c, "C1"); }), "pending");
    cloud.clear_faults();
    cloud.revoke_refresh_token(s2->refresh_token);
    EXPECT_EQ(refresh_linked_session(*pool, client, "C1").error(), "session cloud expirée");
    EXPECT_EQ(with_conn([](db::Connection& c) { return get_cloud_state(c, "C1"); }), "expired");
}

// The Secret Service path, run inside a private session bus with its own
// unlocked keyring: the test starts itself again under dbus-run-session.
TEST(VaultSecretServiceTest, RoundTripThroughTheSecretService) {
    // The variable is set by the command below and marks the second run of this same test. That
    // run does the real checks and returns, so it does not start yet another session.
    if (getenv("TARVENO_VAULT_CHILD")) {
        auto store = make_secret_service_vault();
        auto written = store->set(vault_user("C1"), "rt-secret");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(store->get(vault_user("C1")), "rt-secret");
        EXPECT_FALSE(store->get(vault_user("C2")));
        // Writing again for the same user replaces the secret, which the rotation of refresh
        // tokens relies on.
        ASSERT_TRUE(store->set(vault_user("C1"), "rt-rotated"));
        EXPECT_EQ(store->get(vault_user("C1")), "rt-rotated");
        store->remove(vault_user("C1"));
        EXPECT_FALSE(store->get(vault_user("C1")));
        store->remove(vault_user("C1"));  // a missing entry is no failure

        // The public functions use the same store by default.
        set_vault_backend_for_tests(nullptr);
        ASSERT_TRUE(vault_set("C7", "rt-7"));
        EXPECT_EQ(vault_get("C7"), "rt-7");
        vault_delete("C7");
        EXPECT_FALSE(vault_get("C7"));
        return;
    }
    // Both programs are needed for a private bus with a keyring. Where one is missing the test is
    // skipped, not failed.
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " absent : magasin de secrets non testable ici";
    }
    // A temporary home keeps the keyring files of the test apart from those of the person running
    // it.
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / "run");
    // These rights are 0700, which the XDG rules ask of a runtime directory.
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    // On Linux this link leads to the running test program, which the command starts again.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The outer environment loses its bus address, so the child talks to the new bus alone. The
    // shell feeds a password to the keyring daemon to unlock it, then replaces itself with the
    // test program, whose path comes in as $0. The filter restricts the child to this one test.
    std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS HOME='" + home.path().string() +
                      "' XDG_RUNTIME_DIR='" + (home.path() / "run").string() +
                      "' TARVENO_VAULT_CHILD=1 dbus-run-session -- sh -c 'printf test | gnome-keyring-daemon "
                      "--unlock --components=secrets >/dev/null 2>&1 && exec \"$0\" "
                      "--gtest_filter=VaultSecretServiceTest.RoundTripThroughTheSecretService' '" +
                      self + "' > '" + (home.path() / "child.log").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log;
    if (FILE* f = std::fopen((home.path() / "child.log").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
    }
    EXPECT_EQ(rc, 0) << log;
    // The exit code alone is not enough: GoogleTest also ends with 0 when the filter matches
    // nothing or the test is skipped. The log must show that one test really passed.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// Without any secret service the store reports failure promptly, and the
// token goes to the settings.
TEST(VaultSecretServiceTest, NoSecretServiceMeansFallback) {
    // Under the private bus a secret service does answer, so the fallback could not be seen there.
    if (getenv("TARVENO_VAULT_CHILD")) GTEST_SKIP() << "déjà sous un bus privé";
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has changed the variable.
    std::string keep = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarveno-bus", 1);
    // A null backend selects the default store, which now meets a bus address where nobody
    // listens. The write fails and saving the link puts the token in the settings.
    set_vault_backend_for_tests(nullptr);
    auto conn = link_db();
    save_cloud_link(*conn, "C1", "a@b.c", "rt-fallback");
    EXPECT_EQ(raw_setting(*conn, "_cloud_refresh_token"), "rt-fallback");
    EXPECT_EQ(get_cloud_refresh_token(*conn, "C1"), "rt-fallback");
    // Puts the variable back as it was; if it was not set before, it is removed rather than left
    // empty, which is a different state for later tests.
    if (saved) {
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace tarveno

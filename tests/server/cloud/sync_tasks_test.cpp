// The background work of synchronisation against the fake cloud: the
// per-commerce refresh task, the materialisation task, the session refresh of
// a local sign-in, and their prompt stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/members/revocations.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/cloud/vault.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::Fault;
using testing::eventually;
using testing::LogCapture;

// A credential store that takes nothing: tokens stay in the settings.
class RefusingVault : public VaultBackend {
  public:
    std::optional<std::string> get(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> set(std::string_view, std::string_view) override {
        return std::unexpected(std::string("aucun service de secrets"));
    }
    void remove(std::string_view) override {}
};

// The server's text of its commerce, as the tasks read it.
std::shared_ptr<const SharedText> commerce(const std::string& id) {
    auto text = std::make_shared<SharedText>();
    text->set(id);
    return text;
}

class SyncTasksTest : public ::testing::Test {
  protected:
    FakeCloud cloud;
    std::string user_id = cloud.add_user("awa@example.com", "secret-1");
    testing::TestDb db;
    std::shared_ptr<DbPool> pool;

    void SetUp() override {
        set_vault_backend_for_tests(std::make_shared<RefusingVault>());
        for (const char* c : {"C1", "C2"}) {
            cloud.add_member(c, user_id, "Propriétaire");
            testing::add_commerce(db.conn(), c, std::string("Boutique ") + c);
        }
        pool = DbPool::open_database(db.open_another(), db.path());
    }
    void TearDown() override { set_vault_backend_for_tests(nullptr); }

    std::optional<std::string> setting(const std::string& key, const std::string& commerce) {
        auto lease = pool->acquire_connection();
        return get_setting_value(*lease, key, commerce);
    }
    void link(const std::string& commerce, const std::string& refresh_token) {
        auto lease = pool->acquire_connection();
        save_cloud_link(*lease, commerce, "awa@example.com", refresh_token);
    }
    int64_t pending(const std::string& commerce) {
        auto lease = pool->acquire_connection();
        auto ops = sync::list_pending_sync_ops(*lease, commerce, 100);
        return ops ? static_cast<int64_t>(ops->size()) : -1;
    }
    void add_pending(const std::string& commerce) {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(sync::append_sync_op(*lease, commerce, "category", "CAT-" + commerce, "insert",
                                         R"({"id":"CAT-)" + commerce + R"(","name":"Rayon"})", "dev", now_rfc3339()));
    }
};

TEST_F(SyncTasksTest, RefreshTaskConnectsSyncsAndMarksExpiredLinks) {
    const std::string good = cloud.issue_refresh_token(user_id);
    const std::string spent = cloud.issue_refresh_token(user_id);
    cloud.revoke_refresh_token(spent);
    link("C1", good);
    link("C2", spent);
    add_pending("C1");
    {
        auto lease = pool->acquire_connection();
        members::queue_pending_revocation(*lease, "C1", "ancien@example.com", std::nullopt, "hors ligne");
    }
    LogCapture logs;
    auto tasks = std::make_unique<SyncTasks>();
    tasks->spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(3600), stop);
    });
    ASSERT_TRUE(eventually([&] { return setting("_cloud_last_sync", "C1") && setting("_cloud_state", "C2"); }));
    auto stopping = std::chrono::steady_clock::now();
    tasks->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);

    EXPECT_EQ(setting("_cloud_state", "C1"), "connected");
    EXPECT_EQ(pending("C1"), 0);
    // The refresh token that the cloud rotated is the one kept.
    auto stored = setting("_cloud_refresh_token", "C1");
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, good);
    EXPECT_TRUE(logs.has("[révocation] confirmée pour ancien@example.com (C1) — accès cloud coupé."));

    EXPECT_EQ(setting("_cloud_state", "C2"), "expired");
    EXPECT_FALSE(setting("_cloud_last_sync", "C2"));
    EXPECT_TRUE(logs.has("[coquille-sync] C2 : refresh échoué (session cloud expirée) → expired"));

    // A cloud that cannot refresh leaves the link "pending"; the rotated token still works.
    cloud.set_fault("/auth/v1/token", Fault::answer(503, "maintenance"));
    tasks = std::make_unique<SyncTasks>();
    tasks->spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(3600), stop);
    });
    ASSERT_TRUE(eventually([&] { return setting("_cloud_state", "C1") == "pending"; }));
    tasks->stop();
    EXPECT_TRUE(logs.has("[coquille-sync] C1 : refresh échoué (cloud indisponible (503)) → pending"));
    cloud.clear_faults();
    auto lease = pool->acquire_connection();
    auto listed = list_cloud_linked_commerces(*lease);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
}

// The settings that say which commerces are linked cannot be read: the list
// is an error, and the refresh task says so instead of passing as "nothing
// linked".
TEST_F(SyncTasksTest, UnreadableLinkListIsAnError) {
    link("C1", cloud.issue_refresh_token(user_id));
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("ALTER TABLE settings RENAME COLUMN value TO value_gone"));
        auto listed = list_cloud_linked_commerces(*lease);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, ErrorKind::Database);
    }
    LogCapture logs;
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(3600), stop);
    });
    ASSERT_TRUE(eventually([&] { return logs.has_prefix("[coquille-sync] liste des commerces liés illisible : "); }));
    tasks.stop();
    EXPECT_EQ(cloud.count("/auth/v1/token"), 0u);
}

TEST_F(SyncTasksTest, RefreshTaskReusesItsSessionUntilACycleFails) {
    link("C1", cloud.issue_refresh_token(user_id));
    auto pulls = [&] { return cloud.count("/rest/v1/sync_operations"); };
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(0), stop);
    });
    ASSERT_TRUE(eventually([&] { return pulls() >= 3; }));
    EXPECT_EQ(cloud.count("/auth/v1/token"), 1u);
    // A failed cycle forgets the session: the next pass refreshes first. (A
    // refusal: a server error on a page would be asked again smaller.)
    cloud.set_fault("/rest/v1/sync_operations", Fault::answer(400, "panne").only(1));
    const size_t before = pulls();
    ASSERT_TRUE(eventually([&] { return pulls() >= before + 3; }));
    tasks.stop();
    EXPECT_EQ(cloud.count("/auth/v1/token"), 2u);
    EXPECT_EQ(setting("_cloud_state", "C1"), "connected");
}

// One linked commerce's journal holds its calls: the other commerce is
// refreshed and synchronised meanwhile, not after it.
TEST_F(SyncTasksTest, ACommerceWhoseCallsAreHeldDoesNotHoldTheOthers) {
    link("C1", cloud.issue_refresh_token(user_id));
    link("C2", cloud.issue_refresh_token(user_id));
    cloud.set_fault("/rest/v1/sync_operations", Fault::delayed(30s).when([](const testing::RecordedCall& call) {
        return call.query.find("commerce_id=eq.C1") != std::string::npos;
    }));
    for (const char* held : {"C1", "C2"}) {
        SCOPED_TRACE(std::string("held: ") + held);
        SyncTasks tasks;
        tasks.spawn([&](StopSignal& stop) {
            commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(3600), stop);
        });
        const std::string other = std::string(held) == "C1" ? "C2" : "C1";
        EXPECT_TRUE(eventually([&] { return setting("_cloud_last_sync", other).has_value(); }, 15s));
        EXPECT_FALSE(setting("_cloud_last_sync", held));
        tasks.stop();
        cloud.set_fault("/rest/v1/sync_operations",
                        Fault::delayed(30s).when([](const testing::RecordedCall& call) {
                            return call.query.find("commerce_id=eq.C2") != std::string::npos;
                        }));
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("DELETE FROM settings WHERE key='_cloud_last_sync'"));
    }
}

// Local mode with more held commerces than the refresh task used to have
// threads: six linked commerces whose journal calls the cloud holds, and a
// healthy one. The healthy commerce is refreshed at each pass, within a poll
// interval and its own cycle, while the held ones keep their turns.
TEST_F(SyncTasksTest, HeldCommercesNeverHoldAHealthyOnesTurn) {
    const std::vector<std::string> held = {"H1", "H2", "H3", "H4", "H5", "H6"};
    for (const std::string& c : held) {
        cloud.add_member(c, user_id, "Propriétaire");
        testing::add_commerce(db.conn(), c, "Boutique " + c);
        link(c, cloud.issue_refresh_token(user_id));
    }
    link("C1", cloud.issue_refresh_token(user_id));
    cloud.set_fault("/rest/v1/sync_operations", Fault::delayed(30s).when([](const testing::RecordedCall& call) {
        return call.query.find("commerce_id=eq.H") != std::string::npos;
    }));
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(1), stop);
    });
    // The held commerces' calls are under way; the healthy commerce has its
    // turn at each pass beside them.
    ASSERT_TRUE(eventually([&] { return cloud.count("/rest/v1/sync_operations") >= 4; }, 15s));
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_TRUE(eventually([&] { return setting("_cloud_last_sync", "C1").has_value(); }, 10s));
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("DELETE FROM settings WHERE key='_cloud_last_sync' AND commerce_id='C1'"));
    }
    for (const std::string& c : held) EXPECT_FALSE(setting("_cloud_last_sync", c)) << c;
    tasks.stop();
}

// Past the refresh task's bound of threads, every thread held by a commerce
// whose calls the cloud holds: the turn held longest gives its thread back
// to the healthy commerce that waits (its calls cut, its records still
// pending), and the held commerces catch up once the cloud lets them go.
TEST_F(SyncTasksTest, AHeldTurnGivesItsThreadBackPastTheBound) {
    const std::vector<std::string> held = {"H1", "H2", "H3"};
    for (const std::string& c : held) {
        cloud.add_member(c, user_id, "Propriétaire");
        testing::add_commerce(db.conn(), c, "Boutique " + c);
        link(c, cloud.issue_refresh_token(user_id));
        add_pending(c);
    }
    link("C1", cloud.issue_refresh_token(user_id));
    cloud.set_fault("/rest/v1/sync_operations", Fault::delayed(30s).when([](const testing::RecordedCall& call) {
        return call.query.find("commerce_id=eq.H") != std::string::npos ||
               call.body.find("\"commerce_id\":\"H") != std::string::npos;
    }));
    LogCapture logs;
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) {
        commerce_refresh_task(pool, testing::client_for(cloud), std::chrono::seconds(1), stop,
                              RefreshTaskLimits{.threads = 2, .held_after = 2s});
    });
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_TRUE(eventually([&] { return setting("_cloud_last_sync", "C1").has_value(); }, 10s));
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("DELETE FROM settings WHERE key='_cloud_last_sync' AND commerce_id='C1'"));
    }
    EXPECT_FALSE(logs.with("tour rendu").empty());
    for (const std::string& c : held) EXPECT_EQ(pending(c), 1) << c;
    // Released, each held commerce catches up, nothing lost.
    cloud.clear_faults();
    for (const std::string& c : held)
        EXPECT_TRUE(eventually([&] { return pending(c) == 0 && setting("_cloud_last_sync", c).has_value(); }, 15s))
            << c;
    tasks.stop();
}

TEST_F(SyncTasksTest, MaterialisationSignsInPushesAndStopsPromptly) {
    CloudClient client = testing::client_for(cloud);
    {
        LogCapture logs;
        SyncTasks tasks;
        tasks.spawn([&](StopSignal& stop) { materialize_task(pool, client, commerce("C1"), 3600s, stop); });
        tasks.stop();
        EXPECT_TRUE(logs.has("[matérialisation] aucun identifiant cloud — désactivée."));
    }
    client.config.sync_email = "awa@example.com";
    client.config.sync_password = "secret-1";
    add_pending("C1");
    add_pending("C1");
    LogCapture logs;
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) { materialize_task(pool, client, commerce("C1"), 3600s, stop); });
    ASSERT_TRUE(eventually([&] { return logs.has("[matérialisation] 2 opération(s) appliquée(s)."); }));
    auto stopping = std::chrono::steady_clock::now();
    tasks.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_TRUE(logs.has("[matérialisation] démarrée pour le commerce C1."));
    EXPECT_TRUE(logs.has("[matérialisation] 2 acceptée(s), 0 refusée(s)."));
    EXPECT_EQ(pending("C1"), 0);

    // A cloud that refuses the sign-in: the task waits its 15 s and still stops at once.
    cloud.set_fault("/auth/v1/token", Fault::answer(400, R"({"error":"invalid_grant"})"));
    SyncTasks retrying;
    retrying.spawn([&](StopSignal& stop) { materialize_task(pool, client, commerce("C1"), 3600s, stop); });
    ASSERT_TRUE(eventually([&] { return !logs.with("nouvel essai dans 15 s.").empty(); }));
    stopping = std::chrono::steady_clock::now();
    retrying.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST_F(SyncTasksTest, StartUpSpawnsTheTasksItsModeCalls) {
    auto client = std::make_shared<CloudClient>(testing::client_for(cloud));
    EXPECT_EQ(start_sync_tasks(pool, client, commerce("C1"), 3600, false)->size(), 0u);
    EXPECT_EQ(start_sync_tasks(pool, client, commerce("C1"), 3600, true)->size(), 1u);
    client->config.sync_email = "awa@example.com";
    client->config.sync_password = "secret-1";
    EXPECT_EQ(start_sync_tasks(pool, client, commerce(""), 3600, false)->size(), 0u);
    auto both = start_sync_tasks(pool, client, commerce("C1"), 3600, true);
    EXPECT_EQ(both->size(), 2u);
    auto stopping = std::chrono::steady_clock::now();
    both.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST_F(SyncTasksTest, LocalSignInRefreshesTheSessionAndSyncsInTheBackground) {
    AppState state;
    state.pool = pool;
    state.cloud = std::make_shared<CloudClient>(testing::client_for(cloud));
    auto wait_cycles = [] { return eventually([] { return login_cycles_running() == 0; }); };

    EXPECT_EQ(refresh_session_at_login(state, "C1"), "absent");
    {
        auto lease = pool->acquire_connection();
        set_cloud_pending_email(*lease, "C1", "awa@example.com");
    }
    EXPECT_EQ(refresh_session_at_login(state, "C1"), "pending");
    EXPECT_EQ(cloud.count("/auth/v1/token"), 0u);

    const std::string good = cloud.issue_refresh_token(user_id);
    link("C1", good);
    add_pending("C1");
    EXPECT_EQ(refresh_session_at_login(state, "C1"), "connected");
    ASSERT_TRUE(wait_cycles());
    EXPECT_TRUE(setting("_cloud_last_sync", "C1"));
    EXPECT_EQ(pending("C1"), 0);
    EXPECT_NE(setting("_cloud_refresh_token", "C1"), good);

    struct Case {
        const char* name;
        Fault fault;
        std::string state;
    } cases[] = {
        {"refused", Fault::answer(401, "{}"), "expired"},
        {"unavailable", Fault::answer(502, "{}"), "pending"},
        {"unreadable", Fault::answer(200, R"({"access_token":"a"})"), "pending"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.set_fault("/auth/v1/token", c.fault.only(1));
        EXPECT_EQ(refresh_session_at_login(state, "C1"), c.state);
        EXPECT_EQ(setting("_cloud_state", "C1"), c.state);
    }

    // Past the limit the sign-in answers "pending" and starts no cycle; the
    // refresh still ends and its rotated token is kept.
    const std::string before = *setting("_cloud_refresh_token", "C1");
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(db::execute(*lease, "DELETE FROM settings WHERE key='_cloud_last_sync'"));
    }
    cloud.set_fault("/auth/v1/token", Fault::delayed(600ms).only(1));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refresh_session_at_login(state, "C1", 100ms), "pending");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(setting("_cloud_state", "C1"), "pending");
    ASSERT_TRUE(eventually([&] { return setting("_cloud_refresh_token", "C1") != before; }));
    ASSERT_TRUE(wait_cycles());
    EXPECT_FALSE(setting("_cloud_last_sync", "C1"));
}

// Sign-ins that come while the commerce's refresh is under way wait for that
// refresh rather than each starting a thread of its own: however slow the
// cloud's sign-in service, the threads that sign-ins leave stay few.
TEST_F(SyncTasksTest, SignInsDuringASlowRefreshShareItsThread) {
    AppState state;
    state.pool = pool;
    state.cloud = std::make_shared<CloudClient>(testing::client_for(cloud));
    auto threads = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::string good = cloud.issue_refresh_token(user_id);
    link("C1", good);
    cloud.set_fault("/auth/v1/token", Fault::delayed(3000ms).only(1));
    const size_t at_rest = threads();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(refresh_session_at_login(state, "C1", 10ms), "pending");
    EXPECT_LT(threads(), at_rest + 10);
    // The slow refresh still ends and keeps its rotated token; the next
    // sign-in is connected.
    ASSERT_TRUE(eventually([&] { return setting("_cloud_refresh_token", "C1") != good; }));
    EXPECT_EQ(refresh_session_at_login(state, "C1"), "connected");
    ASSERT_TRUE(eventually([] { return login_cycles_running() == 0; }));
}

}  // namespace
}  // namespace tarveno

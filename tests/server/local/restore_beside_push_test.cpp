// A restore never waits behind a cloud call. A shop machine in local mode
// whose background synchronisation pushed five times into a failing cloud
// (500), then once into a cloud that holds the push: a restore beside that
// push is answered 200, the cut push loses nothing (its record stays pending
// in the restored file) and, once the cloud answers again, the cloud holds
// the record once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/cloud/vault.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Fault;

// One seeded journal record follows a push that the fake cloud first refuses, then holds, then
// accepts, while a restore arrives over HTTP during the hold. The synchronisation tasks and the
// server work on the same connection pool, so the restore and the push meet on one database. The
// test follows progress from two sides: the POSTs that the cloud has recorded, and the record's
// synced_at in the local file. Order matters: the backup is downloaded before the tasks start, and
// the restore is sent only once a further push has been seen.
const std::string kJournal = "/rest/v1/sync_operations";

TEST(RestoreBesidePush, ARestoreBesideAHeldPushIsAnsweredAndThePushLosesNothing) {
    testing::LogCapture logs;
    auto vault = std::make_shared<testing::MemoryVault>();
    set_vault_backend_for_tests(vault);
    testing::FakeCloud cloud;
    const std::string user = cloud.add_user("awa@example.com", "secret-1");
    cloud.add_member("C1", user, "Propriétaire");
    testing::TestServer server(testing::TestServerOptions{.local = true, .commerce_id = "C1"});
    AppState& state = server.state();
    {
        auto lease = state.pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique Awa");
        testing::add_account(*lease, "USR-O", "Awa", std::nullopt);
        testing::add_membership(*lease, "MBR-O", "USR-O", "C1", "Propriétaire");
        save_cloud_link(*lease, "C1", "awa@example.com", cloud.issue_refresh_token(user));
        const std::string payload = Json{{"id", "PRD-1"}, {"code", "RIZ"}, {"name", "Riz"},
                                         {"price", 1000}, {"cost", 800},   {"updated_at", now_rfc3339()}}
                                        .dump();
        // The insert leaves synced_at out, and a null there is what the pending count further down
        // looks for.
        ASSERT_TRUE(
            db::execute(*lease,
                        "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                        "payload, created_at) VALUES ('SYN-P1', 'C1', 'product', 'PRD-1', 'insert', ?1, ?2)",
                        payload, now_rfc3339()));
    }
    // USR-O was added without a secret, so the session is put in place directly and its id is sent
    // as the bearer token.
    const std::string session = "loc-" + new_uuid_hex();
    insert_local_session(state, session,
                         MemberContext{"USR-O", "MBR-O", "C1", "Propriétaire", "Awa", "Boutique Awa"});
    const testing::HeaderList owner = {{"Authorization", "Bearer " + session}};
    auto backup = testing::http_request(server.port(), "GET", "/api/local/sauvegarde", owner);
    ASSERT_EQ(backup.status, 200) << backup.body;

    // Limits each fault to POST, so other requests on the journal path are not affected by it.
    auto pushes = [](const testing::RecordedCall& call) { return call.method == "POST"; };
    auto pushes_seen = [&] {
        size_t n = 0;
        for (const auto& call : cloud.calls_to(kJournal)) n += call.method == "POST" ? 1 : 0;
        return n;
    };
    cloud.set_fault(kJournal, Fault::answer(500, R"({"message":"indisponible"})").when(pushes));
    auto client = std::make_shared<CloudClient>(testing::client_for(cloud));
    // Aliasing an empty shared_ptr gives a pointer that owns nothing: it stays valid only as long
    // as the server's state, which is declared earlier and so outlives it.
    std::shared_ptr<const SharedText> commerce(std::shared_ptr<void>{}, &state.server_commerce);
    auto tasks = start_sync_tasks(state.pool, client, commerce, 1, /*local=*/true);
    ASSERT_TRUE(testing::eventually([&] { return pushes_seen() >= 5; }, 120s));

    // The next push is held far longer than the restore may wait.
    cloud.set_fault(kJournal, Fault::delayed(300s).when(pushes));
    // Counted after the fault changes, so refused pushes do not end the wait: from 5, it ends at
    // 6.
    const size_t before = pushes_seen();
    ASSERT_TRUE(testing::eventually([&] { return pushes_seen() > before; }, 60s));
    state.restore_cycle_wait = 20s;
    auto restored = testing::http_request(server.port(), "POST", "/api/local/restaurer", owner, backup.body);
    EXPECT_EQ(restored.status, 200) << restored.body;

    cloud.clear_faults();
    // Zero also results when the row is absent, so this count alone does not prove delivery; the
    // cloud's rows are checked for that.
    auto pending = [&] {
        auto lease = state.pool->acquire_connection();
        return db::query_i64(*lease,
                             "SELECT COUNT(*) FROM sync_operations WHERE id='SYN-P1' AND synced_at IS NULL")
            .value()
            .value_or(-1);
    };
    EXPECT_TRUE(testing::eventually([&] { return pending() == 0; }, 120s));
    // Stopped before the cloud's rows are counted, so that no later push can change the result: 0
    // would mean a lost record, 2 a duplicate.
    tasks->stop();
    size_t in_cloud = 0;
    for (const auto& row : cloud.rows("sync_operations"))
        if (Json::parse(row).value("id", "") == "SYN-P1") ++in_cloud;
    EXPECT_EQ(in_cloud, 1u);
    set_vault_backend_for_tests(nullptr);
}

}  // namespace
}  // namespace tarveno

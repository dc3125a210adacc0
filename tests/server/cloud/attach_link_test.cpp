// A shop machine in local mode attaches to a cloud commerce by its join code
// over a slow line: the answer says attached only once the commerce, its
// link and its audit row are stored, the download goes on after the answer
// and stamps the last synchronisation when it ends; a commerce that the cloud
// cannot give is an honest 502 with nothing stored.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/vault.hpp"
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

const std::string kJournal = "/rest/v1/sync_operations";
constexpr const char* kAttach = R"({"email":"marie@example.com","password":"secret-1","code":"ABC123"})";

// A machine in local mode with the real cycles, and commerce C9 in the cloud:
// its profile record (join code ABC123) and a category.
class AttachLink : public ::testing::Test {
  protected:
    testing::FakeCloud cloud;
    std::shared_ptr<testing::MemoryVault> vault = std::make_shared<testing::MemoryVault>();
    std::unique_ptr<testing::TestServer> server;

    void SetUp() override {
        set_vault_backend_for_tests(vault);
        const std::string marie = cloud.add_user("marie@example.com", "secret-1");
        cloud.add_member("C9", marie);
        cloud.insert_row("sync_operations",
                         R"({"id":"SYN-1","commerce_id":"C9","entity_type":"commerce","entity_id":"C9",
        "operation":"upsert","payload":"{\"id\":\"C9\",\"name\":\"Boutique Neuf\",\"currency\":\"GNF\",\"join_code\":\"ABC123\",\"created_at\":\"2026-01-01T00:00:00+00:00\",\"updated_at\":\"2026-01-01T00:00:00+00:00\"}",
        "origin_device":null,"created_at":"2026-01-01T00:00:00+00:00","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
        cloud.insert_row("sync_operations",
                         R"({"id":"SYN-2","commerce_id":"C9","entity_type":"category","entity_id":"CAT-1",
        "operation":"insert","payload":"{\"id\":\"CAT-1\",\"name\":\"Boissons\"}",
        "origin_device":null,"created_at":"2026-01-01T00:00:01+00:00","server_received_at":"2026-01-01T00:00:01.000001+00:00"})");
        testing::TestServerOptions options;
        options.local = true;
        options.cloud = CloudFacts{cloud.url(), false};
        options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
        server = std::make_unique<testing::TestServer>(std::move(options));
        server->set_sync_cycle(sync_cycle_runner());
    }
    void TearDown() override {
        server.reset();
        set_vault_backend_for_tests(nullptr);
    }

    // The journal's calls for C9's records, other than the look-up of its
    // newest profile record (which the join code comes from).
    static bool download_call(const testing::RecordedCall& call) {
        return call.method == "GET" && call.query.starts_with("commerce_id=eq.C9") &&
               call.query.find("entity_type=eq.commerce") == std::string::npos;
    }

    int64_t count(const std::string& sql) {
        auto lease = server->state().pool->acquire_connection();
        return db::query_i64(*lease, sql).value().value_or(-1);
    }
    std::optional<std::string> setting(const std::string& key) {
        auto lease = server->state().pool->acquire_connection();
        return get_setting_value(*lease, key, "C9");
    }
};

// The first page of the download takes eight seconds: the answer names the
// commerce, which is listed as linked right after with its token stored, and
// the rest of the download arrives, stamped.
TEST_F(AttachLink, OnASlowLineTheAnswerComesWithTheCommerceLinkedAndTheDownloadFollows) {
    cloud.set_fault(kJournal, Fault::delayed(8s).when(download_call).only(1));
    auto r = testing::post_json(server->port(), "/api/local/cloud/attach", kAttach);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"attache":true,"commerce_id":"C9","nom":"Boutique Neuf"})");

    auto listed = testing::http_request(server->port(), "GET", "/api/local/commerces");
    ASSERT_EQ(listed.status, 200) << listed.body;
    bool linked = false;
    const Json commerces = Json::parse(listed.body)["commerces"];
    for (const auto& c : commerces)
        if (c["id"] == "C9") linked = c["cloud"].get<bool>();
    EXPECT_TRUE(linked) << listed.body;
    EXPECT_EQ(setting("_cloud_state"), "connected");
    EXPECT_EQ(setting("_cloud_email"), "marie@example.com");
    EXPECT_EQ(setting("_cloud_refresh_token"), std::string(kVaultMarker));
    EXPECT_TRUE(vault_get("C9"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action='cloud_attach' AND commerce_id='C9' AND "
                    "detail='Rattachement d''un appareil au commerce « Boutique Neuf »'"),
              1);

    EXPECT_TRUE(testing::eventually(
        [&] {
            return count("SELECT COUNT(*) FROM categories WHERE id='CAT-1'") == 1 &&
                   setting("_cloud_last_sync");
        },
        60s));
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE id='C9'"), 1);
    EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, 60s));
}

// The cloud fails every page of the commerce's records: 502, and nothing of
// the commerce is stored, nor its link, its audit row or its token.
TEST_F(AttachLink, ACommerceThatTheCloudCannotGiveIsA502WithNothingStored) {
    testing::LogCapture logs;
    cloud.set_fault(kJournal, Fault::answer(500, R"({"message":"indisponible"})").when(download_call));
    auto r = testing::post_json(server->port(), "/api/local/cloud/attach", kAttach);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Téléchargement du commerce : ")) << r.body;
    EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, 60s));
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE id='C9'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE commerce_id='C9'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE commerce_id='C9'"), 0);
    EXPECT_FALSE(vault_get("C9"));
}

// A link that the database refuses to store fails the attach: no answer of
// success, no half-written link, and the credential store as it was.
TEST_F(AttachLink, ALinkThatCannotBeStoredFailsTheAttach) {
    server->exec(
        "CREATE TRIGGER refuse_link BEFORE INSERT ON settings WHEN NEW.key='_cloud_state' "
        "BEGIN SELECT RAISE(ABORT, 'lien refusé'); END;");
    auto r = testing::post_json(server->port(), "/api/local/cloud/attach", kAttach);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(setting("_cloud_email"));
    EXPECT_FALSE(setting("_cloud_refresh_token"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE commerce_id='C9'"), 0);
    EXPECT_FALSE(vault_get("C9"));
    server->exec("DROP TRIGGER refuse_link;");
    EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, 60s));
}

// The link cannot be stored while the download goes on after the route's
// bound: the download ends, and no last synchronisation is stamped on a
// commerce that has no link.
TEST_F(AttachLink, ALinkThatCannotBeStoredLeavesTheDownloadNoStampToWrite) {
    testing::LogCapture logs;
    cloud.set_fault(kJournal, Fault::delayed(5s).when(download_call).only(1));
    server->exec(
        "CREATE TRIGGER refuse_link BEFORE INSERT ON settings WHEN NEW.key='_cloud_state' "
        "BEGIN SELECT RAISE(ABORT, 'lien refusé'); END;");
    auto r = testing::post_json(server->port(), "/api/local/cloud/attach", kAttach);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(testing::eventually([] { return commerce_cycles_running() == 0; }, 60s));
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id='CAT-1'"), 1);
    EXPECT_FALSE(setting("_cloud_email"));
    EXPECT_FALSE(setting("_cloud_last_sync"));
    server->exec("DROP TRIGGER refuse_link;");
}

}  // namespace
}  // namespace tarveno

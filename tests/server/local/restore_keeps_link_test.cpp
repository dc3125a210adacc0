// A restore over HTTP on a shop machine in local mode whose commerce is
// linked to a cloud that takes each refresh token once: the restored file
// keeps the machine's current link, so the next sign-in is connected and,
// after a restart, a sale reaches the cloud. Where the link's token lives in
// the credential store, the restore leaves the marker and the store as they
// are, whatever the backup held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/cloud/vault.hpp"
#include "server/db_pool.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/route_test.hpp"
#include "tests/support/server_process.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::HeaderList;
using testing::http_request;
using testing::post_json;
using Json = nlohmann::json;

constexpr const char* kLogin = R"({"account_id":"USR-O","secret":"12345678"})";

// A shop of one commerce and its owner, a product and the owner's open till.
void seed_shop(db::Connection& conn) {
    testing::add_commerce(conn, "COM-1", "Boutique");
    ASSERT_TRUE(conn.exec("UPDATE commerces SET currency='GNF'"));
    testing::add_account(conn, "USR-O", "Awa", "12345678");
    testing::add_membership(conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
    ASSERT_TRUE(conn.exec(R"sql(
INSERT INTO products (id, commerce_id, code, name, stock, price) VALUES ('P-1', 'COM-1', 'RIZ', 'Riz', 100, 1000);
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES
  ('CS-O', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00');
)sql"));
}

// The session cookie of a PIN sign-in, and the link state it reported.
struct SignIn {
    HeaderList who;
    std::string cloud_etat;
};
SignIn pin_sign_in(uint16_t port) {
    auto r = post_json(port, "/api/local/login", kLogin);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return {{{"Cookie", r.cookie("tarveno_local")}}, Json::parse(r.body)["cloud_etat"].get<std::string>()};
}

// Whether the cloud's journal holds the record of that sale.
bool in_cloud(const FakeCloud& cloud, const std::string& sale_id) {
    for (const auto& row : cloud.rows("sync_operations")) {
        auto r = Json::parse(row);
        if (r.value("entity_type", "") == "sale" && r.value("entity_id", "") == sale_id) return true;
    }
    return false;
}

// The program in local mode on a machine without a credential store: the
// refresh token lives in the database.
class ShopMachine {
  public:
    ShopMachine() {
        user_ = cloud.add_user("awa@example.com", "secret-1");
        cloud.add_member("COM-1", user_);
        testing::copy_migrated_database(path_);
        auto conn = open_pooled_connection(path_).value();
        seed_shop(*conn);
        EXPECT_TRUE(db::execute(*conn,
                                "INSERT INTO settings (key, commerce_id, value) VALUES "
                                "('_cloud_email', 'COM-1', 'awa@example.com'), "
                                "('_cloud_refresh_token', 'COM-1', ?1)",
                                cloud.issue_refresh_token(user_)));
    }

    // Starts the program; its port, or 0 when it did not come up.
    uint16_t start() {
        process_.reset();
        process_ = std::make_unique<testing::ServerProcess>(testing::spawn_server(
            TARVENO_SERVER_BIN, dir_,
            {"TARVENO_LOCAL=1", "TARVENO_DB=" + path_, "TARVENO_PORT=0", "TARVENO_POLL_SECS=1",
             "SUPABASE_URL=" + cloud.url(), "SUPABASE_ANON_KEY=" + std::string(FakeCloud::kAnonKey),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "ASAN_OPTIONS=detect_leaks=0"}));
        if (process_->pid <= 0) return 0;
        const std::regex banner("[\\s\\S]*http://127\\.0\\.0\\.1:([0-9]+) [\\s\\S]*/api/dettes\n");
        std::string out = process_->wait_for_output(banner, 60s);
        std::smatch m;
        if (!std::regex_match(out, m, banner)) return 0;
        return static_cast<uint16_t>(std::stoi(m[1]));
    }
    std::string log() const { return process_ ? process_->err() : std::string(); }

    FakeCloud cloud;

  private:
    std::string user_;
    testing::TempDir dir_;
    std::string path_ = dir_.file("boutique.db");
    std::unique_ptr<testing::ServerProcess> process_;
};

TEST(RestoreKeepsLink, WithoutACredentialStoreTheNextSignInIsConnectedAndSalesReachTheCloudAfterARestart) {
    ShopMachine shop;
    uint16_t port = shop.start();
    ASSERT_NE(port, 0) << shop.log();

    SignIn first = pin_sign_in(port);
    ASSERT_EQ(first.cloud_etat, "connected") << shop.log();
    auto backup = http_request(port, "GET", "/api/local/sauvegarde", first.who);
    ASSERT_EQ(backup.status, 200) << backup.body;

    // This sign-in spends the refresh token that the backup holds.
    SignIn second = pin_sign_in(port);
    ASSERT_EQ(second.cloud_etat, "connected") << shop.log();
    auto restored = http_request(port, "POST", "/api/local/restaurer", second.who, backup.body);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body, R"({"commerce_correspond":true,"fk_violations":0,"ok":true})");

    EXPECT_EQ(pin_sign_in(port).cloud_etat, "connected") << shop.log();

    port = shop.start();
    ASSERT_NE(port, 0) << shop.log();
    SignIn after = pin_sign_in(port);
    EXPECT_EQ(after.cloud_etat, "connected") << shop.log();
    auto sale = post_json(port, "/api/ventes",
                          R"({"items":[{"product_id":"P-1","product_code":"RIZ","product_name":"Riz","qty":1,)"
                          R"("unit_price":1000}],"payments":[{"mode_label":"Espèces","amount":1000}],"discount":0})",
                          after.who);
    ASSERT_EQ(sale.status, 200) << sale.body;
    const std::string sale_id = Json::parse(sale.body)["id"];
    // The refresh task goes through its commerces every second.
    bool arrived = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !arrived && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        arrived = in_cloud(shop.cloud, sale_id);
    EXPECT_TRUE(arrived) << shop.log();
}

// A machine whose credential store holds the commerce's refresh token.
class RestoreWithCredentialStore : public testing::RouteTest {
  protected:
    void SetUp() override {
        set_vault_backend_for_tests(vault);
        user = cloud.add_user("awa@example.com", "secret-1");
        cloud.add_member("COM-1", user);
        create_database();
        seed_shop(*conn);
        testing::TestServerOptions options;
        options.db_path = path;
        options.cloud = CloudFacts{cloud.url(), false};
        options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
        start_server(std::move(options));
    }
    void TearDown() override {
        testing::eventually([] { return login_cycles_running() == 0; });
        server.reset();
        set_vault_backend_for_tests(nullptr);
    }
    std::string stored_token() {
        return text("SELECT value FROM settings WHERE key='_cloud_refresh_token' AND commerce_id='COM-1'");
    }
    void store_token(const std::string& value) {
        exec("INSERT INTO settings (key, commerce_id, value) VALUES ('_cloud_refresh_token', 'COM-1', '" + value +
             "') ON CONFLICT(key, commerce_id) DO UPDATE SET value=excluded.value");
    }

    FakeCloud cloud;
    std::string user;
    std::shared_ptr<testing::MemoryVault> vault = std::make_shared<testing::MemoryVault>();
};

TEST_F(RestoreWithCredentialStore, TheMarkerAndTheStoreStayAsTheyAre) {
    struct Case {
        const char* name;
        bool backup_in_store;  // the backup was taken with the token in the store
    };
    const Case cases[] = {
        {"backup with the marker", true},
        {"backup with a token of its own, since spent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vault->entries.clear();
        if (c.backup_in_store) {
            vault->entries[vault_user("COM-1")] = cloud.issue_refresh_token(user);
            store_token("__vault__");
        } else {
            store_token(cloud.issue_refresh_token(user));
        }
        // Taken under a session opened without a sign-in, so that no refresh
        // moves the token into the store before the download.
        const MemberContext owner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};
        auto backup = get("/api/local/sauvegarde", local_session("loc-" + new_uuid_hex(), owner));
        ASSERT_EQ(backup.status, 200) << backup.body;

        // The machine keeps its token in the store from now on; the backup's
        // own token, if it has one, is spent.
        if (!c.backup_in_store) {
            cloud.revoke_refresh_token(stored_token());
            vault->entries[vault_user("COM-1")] = cloud.issue_refresh_token(user);
            store_token("__vault__");
        }
        SignIn signed_in = pin_sign_in(port());
        ASSERT_EQ(signed_in.cloud_etat, "connected");
        const auto store_before = vault->entries;

        auto restored = http_request(port(), "POST", "/api/local/restaurer", signed_in.who, backup.body);
        ASSERT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(stored_token(), "__vault__");
        EXPECT_EQ(vault->entries, store_before);
        EXPECT_EQ(pin_sign_in(port()).cloud_etat, "connected");
        ASSERT_TRUE(testing::eventually([] { return login_cycles_running() == 0; }));
    }
}

// A credential store that takes nothing: tokens stay in the database.
class RefusingVault : public VaultBackend {
  public:
    std::optional<std::string> get(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> set(std::string_view, std::string_view) override {
        return std::unexpected(std::string("aucun service de secrets"));
    }
    void remove(std::string_view) override {}
};

// Restores one after another while sign-ins rotate the refresh token all
// along: a token rotated before a swap is carried into the restored file,
// one rotated after it is stored there, so no sign-in ever meets a spent one.
class RestoreBesideSignIns : public testing::RouteTest {
  protected:
    void SetUp() override {
        set_vault_backend_for_tests(std::make_shared<RefusingVault>());
        user = cloud.add_user("awa@example.com", "secret-1");
        cloud.add_member("COM-1", user);
        create_database();
        seed_shop(*conn);
        ASSERT_TRUE(db::execute(*conn,
                                "INSERT INTO settings (key, commerce_id, value) VALUES "
                                "('_cloud_refresh_token', 'COM-1', ?1)",
                                cloud.issue_refresh_token(user)));
        testing::TestServerOptions options;
        options.db_path = path;
        options.cloud = CloudFacts{cloud.url(), false};
        options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud));
        start_server(std::move(options));
    }
    void TearDown() override {
        testing::eventually([] { return login_cycles_running() == 0; });
        server.reset();
        set_vault_backend_for_tests(nullptr);
    }
    HeaderList owner() {
        return local_session("loc-" + new_uuid_hex(),
                             MemberContext{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"});
    }

    FakeCloud cloud;
    std::string user;
};

TEST_F(RestoreBesideSignIns, EverySignInStaysConnected) {
    auto backup = get("/api/local/sauvegarde", owner());
    ASSERT_EQ(backup.status, 200) << backup.body;
    std::atomic<bool> restoring{true};
    std::vector<std::string> states;
    std::thread signer([&] {
        while (restoring) states.push_back(pin_sign_in(port()).cloud_etat);
    });
    std::map<int, int> answers;
    for (int i = 0; i < 8; ++i)
        answers[http_request(port(), "POST", "/api/local/restaurer", owner(), backup.body).status]++;
    restoring = false;
    signer.join();
    // A restore may find a sign-in's cycle under way and refuse, replacing nothing.
    EXPECT_GE(answers[200], 1);
    EXPECT_EQ(answers[200] + answers[503], 8);
    EXPECT_FALSE(states.empty());
    for (const auto& s : states) EXPECT_EQ(s, "connected");
    EXPECT_EQ(pin_sign_in(port()).cloud_etat, "connected");
}

}  // namespace
}  // namespace tarveno

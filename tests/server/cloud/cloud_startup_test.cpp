// The cloud steps of start-up: the real program in web mode against the fake
// cloud with a service account, and a cloud that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/cloud_fixture.hpp"
#include "core/base/db.hpp"
#include "server/db_pool.hpp"
#include "tests/support/http_client.hpp"
#include "core/base/log.hpp"
#include "tests/support/server_process.hpp"
#include "server/startup.hpp"
#include "server/admin/editor_config.hpp"
#include "server/cloud/startup.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::FakeCloud;
using testing::Fault;
using testing::ServerProcess;
using testing::TempDir;

// The program's banner, with the port it listens on.
constexpr const char* kBanner = "TARVENO serveur Web — http://127\\.0\\.0\\.1:([0-9]+)  [^\n]*\n[\\s\\S]*";

// Runs the built server binary as a child process and checks it from three sides: its HTTP answer
// and log, the calls the fake cloud recorded, and the rows left in the database file, which the
// test opens beside it.
TEST(CloudStartUp, WebModeWithServiceAccountPicksItsCommerce) {
    FakeCloud cloud;
    std::string svc = cloud.add_user("synchro@example.com", "secret-svc");
    cloud.add_member("C-WEB", svc);
    // The order of the two memberships matters: C-AUTRE sorts before C-WEB, yet the log line
    // checked below names C-WEB. A choice by alphabetical order would fail here.
    cloud.add_member("C-AUTRE", svc);
    cloud.insert_row("editor_config", R"({"id":1,"data":{"platform_admins":["chef@example.com"]}})");

    TempDir dir;
    std::string db = dir.file("web.db");
    testing::copy_migrated_database(db);  // the start-up tests that migrate are elsewhere
    // Port 0 lets the system pick a free port, so the test learns the real one from the banner.
    // The session bus address points to a path that does not exist, which keeps the child away
    // from the desktop session of the machine running the test.
    std::vector<std::string> env = {"SUPABASE_URL=" + cloud.url(),
                                    "SUPABASE_ANON_KEY=" + std::string(FakeCloud::kAnonKey),
                                    "TARVENO_SYNC_EMAIL=synchro@example.com",
                                    "TARVENO_SYNC_PASSWORD=secret-svc",
                                    "TARVENO_DB=" + db,
                                    "TARVENO_BIND=127.0.0.1",
                                    "TARVENO_PORT=0",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    ServerProcess child = testing::spawn_server(TARVENO_SERVER_BIN, dir, env);
    ASSERT_GT(child.pid, 0);

    const std::regex banner(kBanner);
    std::smatch m;
    std::string out = child.wait_for_output(banner, std::chrono::seconds(120));
    // The whole output must match, so the banner has to come first; the pattern's tail accepts
    // whatever follows it. The match holds iterators into out, so out must stay alive and
    // unchanged until the port has been read from m[1].
    bool started = std::regex_match(out, m, banner);
    testing::HttpResponse health;
    if (started) {
        testing::HttpClient client(static_cast<uint16_t>(std::stoi(m[1])));
        health = client.get("/api/sante");
    }
    // The configuration is copied beside the serving: wait for it before
    // the program stops.
    auto conn = db::Connection::open(db);
    ASSERT_TRUE(conn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks every 50 ms for up to 30 s, and not at all if the banner never came. A failed query
    // counts as "not yet" and is tried again; running out of time is not reported here but by the
    // check of the stored row below.
    while (started && std::chrono::steady_clock::now() < deadline) {
        auto copied = db::query_i64(**conn, "SELECT COUNT(*) FROM editor_config WHERE id=1");
        if (copied && *copied && **copied == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    child.stop();
    std::string err = child.err();
    // Checked only after the stop, so that a failed start can show the program's error output
    // along with its standard output.
    ASSERT_TRUE(started) << out << err;

    EXPECT_EQ(health.status, 200);
    // Compared as text: an added field, a changed value or another key order fails the test.
    EXPECT_EQ(health.body,
              R"({"cloud":true,"local":false,"materialise":true,"multi_commerce":true,"ok":true,)"
              R"("projet_cloud":"127","service":"tarveno-web-server"})");
    // Searched for inside the log, as other lines may surround it. The final newline makes the
    // line end right after the address.
    EXPECT_NE(err.find("[config] Supabase ciblé : " + cloud.url() + "\n"), std::string::npos) << err;
    EXPECT_NE(
        err.find(
            "[config] Multi-locataire actif. Pré-chauffage en tâche de fond du commerce C-WEB (compte de "
            "synchro).\n"),
        std::string::npos)
        << err;

    // The service account signed in with the public key (start-up, then the
    // materialisation task when it got that far); the vendor configuration
    // was read and stored.
    auto sign_in_call = cloud.calls_to("/auth/v1/token");
    ASSERT_GE(sign_in_call.size(), 1u);
    ASSERT_LE(sign_in_call.size(), 2u);
    for (const auto& call : sign_in_call)
        EXPECT_EQ(call.body, R"({"email":"synchro@example.com","password":"secret-svc"})");
    auto vendor = cloud.calls_to("/rest/v1/editor_config");
    // Exactly one read is expected, and the assertion also protects the vendor[0] accesses that
    // follow.
    ASSERT_EQ(vendor.size(), 1u);
    EXPECT_EQ(vendor[0].query, "id=eq.1&select=data");
    EXPECT_EQ(vendor[0].header("apikey"), std::string(FakeCloud::kAnonKey));
    auto stored = db::query_text(**conn, "SELECT data FROM editor_config WHERE id=1");
    ASSERT_TRUE(stored) << stored.error().text;
    // What is stored is the content of the cloud row's data field, without the id and data wrapper
    // it was inserted with.
    EXPECT_EQ(*stored, R"({"platform_admins":["chef@example.com"]})");
    // Checks that the table exists in the schema, whatever rows it holds.
    EXPECT_TRUE(db::query_i64(**conn, "SELECT COUNT(*) FROM sqlite_master WHERE name='web_cursor'").value() ==
                1);
}

// A shop machine in local mode behind a line that holds the connection and
// never answers (a captive portal, a proxy that hangs): the program serves
// at once, keeping its stored copy of the operator's configuration until the
// cloud's copy arrives.
TEST(CloudStartUp, ASilentCloudDoesNotHoldTheFirstRequest) {
    FakeCloud cloud;
    // 600,000 ms is ten minutes, far beyond the 20 s allowed for the banner: a start-up that
    // waited for one of these three paths would fail the test.
    for (const char* path : {"/rest/v1/editor_config", "/auth/v1/token", "/rest/v1/sync_operations"})
        cloud.set_fault(path, Fault::delayed(std::chrono::milliseconds(600'000)));
    TempDir dir;
    std::string db = dir.file("local.db");
    testing::copy_migrated_database(db);
    {
        // The inner scope closes this connection before the child opens the same file; the row
        // must be there before the program starts.
        auto conn = db::Connection::open(db);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec(R"(INSERT INTO editor_config (id, data) VALUES (1, '{"logo":"stocké"}'))"));
    }
    ServerProcess child = testing::spawn_server(
        TARVENO_SERVER_BIN, dir,
        {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0", "SUPABASE_URL=" + cloud.url(),
         "SUPABASE_ANON_KEY=" + std::string(FakeCloud::kAnonKey), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    ASSERT_GT(child.pid, 0);
    const std::regex banner(kBanner);
    std::smatch m;
    // Generous: the cloud call's own limit is a minute.
    std::string out = child.wait_for_output(banner, std::chrono::seconds(20));
    bool started = std::regex_match(out, m, banner);
    testing::HttpResponse health, editor;
    if (started) {
        testing::HttpClient client(static_cast<uint16_t>(std::stoi(m[1])));
        // Both requests go out while the cloud is still held, so the answers have to come from the
        // machine itself.
        health = client.get("/api/sante");
        editor = client.get("/api/editeur/public");
    }
    child.stop();
    ASSERT_TRUE(started) << out << child.err();
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(editor.status, 200) << editor.body;
    // The fake cloud was given no configuration row, so this text can come only from the row
    // inserted before the start.
    EXPECT_EQ(editor.body, R"({"logo":"stocké"})");
    cloud.clear_faults();
}

// Calls the function in this process, without a server. Two different failures, an account without
// membership and then a wrong password, must both give an empty commerce and one log line apiece.
TEST(CloudStartUp, ServiceAccountFailuresLeaveNoCommerce) {
    FakeCloud cloud;
    std::string svc = cloud.add_user("synchro@example.com", "secret-svc");
    CloudClient base = testing::client_for(cloud);
    base.config.sync_email = "synchro@example.com";
    base.config.sync_password = "secret-svc";
    std::vector<std::string> lines;
    // The sink keeps a reference to lines, so it must be removed before lines goes out of scope.
    // The checks made while it is installed are EXPECT, which carries on after a failure and so
    // still reaches the removal.
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(service_account_commerce(base), "");
    // Same client, new password: the refusal expected in lines[1] appears only if the second call
    // signs in again.
    base.config.sync_password = "faux";
    EXPECT_EQ(service_account_commerce(base), "");
    set_log_sink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[config] le compte de service n'est membre d'aucun commerce.");
    EXPECT_EQ(lines[1],
              "[config] connexion du compte de service : Identifiants refusés : e-mail ou mot de passe "
              "incorrect.");
}

TEST(CloudStartUp, SilentCloudDoesNotHoldStartUpBeyondTheLimits) {
    FakeCloud cloud;
    cloud.add_user("synchro@example.com", "secret-svc");
    cloud.set_fault("/auth/v1/token", Fault::delayed(std::chrono::milliseconds(5000)));
    cloud.set_fault("/rest/v1/editor_config", Fault::delayed(std::chrono::milliseconds(5000)));
    // Limits of 500 and 300 ms against a cloud that takes 5000 ms: the calls must end through the
    // client's limits, not through an answer.
    CloudClient client = testing::client_for(
        cloud, false, CloudTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
    client.config.sync_email = "synchro@example.com";
    client.config.sync_password = "secret-svc";

    testing::TestDb db;
    // The pool is declared after db, so it is destroyed first, while the test database still
    // exists.
    auto pool = DbPool::open_database(db.open_another(), db.path());
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service_account_commerce(client), "");
    admin::pull_editor_config(*pool, client, "");
    auto elapsed = std::chrono::steady_clock::now() - start;
    set_log_sink({});
    // One call that waited for its answer would take 5000 ms and break this bound by itself, while
    // the short limits leave ample room for a slow machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));  // both gave up before the cloud would answer
    // Two calls give up but one line is expected: the configuration pull must not log its own
    // failure here.
    ASSERT_EQ(lines.size(), 1u);
    // The account has no membership either, but sign-in fails first, so the text is the connection
    // one and not the one about membership.
    EXPECT_EQ(lines[0], "[config] connexion du compte de service : " + std::string(kNoConnectionText));
    cloud.clear_faults();
}

}  // namespace
}  // namespace tarveno

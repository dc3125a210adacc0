// The server program started with the usual soft limit of 1,024 open
// descriptors: start-up raises it to the hard limit and says so, and new
// connections are answered beside more idle ones than the usual limit
// holds. With a hard limit of 1,024, more connections than it allows (silent
// strangers', or a member's kept ones) make room at once for a till's new
// connection, and the database keeps the descriptors it needs: every sale is
// recorded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/db_pool.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_flood.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::HttpClient;
using testing::HttpResponse;

TEST(DescriptorLimit, NewConnectionsAreAnsweredBesideAThousandIdleOnes) {
    testing::raise_descriptor_limit();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The strangers' connections and the test's own must fit in this process.
    if (own.rlim_cur < 4096)
        GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai : " << own.rlim_cur;
    // Over its hard limit, the server would run out of descriptors below.
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 1 << 20);
    if (hard < 4096) GTEST_SKIP() << "limite dure de descripteurs trop basse pour l'essai : " << hard;
    {
        testing::TempDir dir;
        const std::string db = dir.file("base.db");
        testing::copy_migrated_database(db);
        testing::ServerProcess child = testing::spawn_server_with_file_limit(
            TARVENO_SERVER_BIN, dir, {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0"}, 1024, hard);
        ASSERT_GT(child.pid, 0);
        const std::regex banner("[\\s\\S]*http://127\\.0\\.0\\.1:([0-9]+) [\\s\\S]*");
        std::string out = child.wait_for_output(banner, std::chrono::seconds(120));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, banner)) << out << child.err();
        const auto port = static_cast<uint16_t>(std::stoi(m[1]));
        EXPECT_NE(
            child.err().find("[serveur] descripteurs de fichiers : " + std::to_string(hard) + " au plus.\n"),
            std::string::npos)
            << child.err();

        // 1,100 strangers each keep a connection open after one request.
        std::vector<std::unique_ptr<HttpClient>> idle;
        for (int i = 0; i < 1100; ++i) {
            auto client = std::make_unique<HttpClient>(port);
            client->set_read_timeout(30);
            (void)client->get("/api/sante");
            idle.push_back(std::move(client));
        }
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            HttpClient member(port);
            member.set_read_timeout(10);
            if (member.get("/api/sante").status == 200) ++answered;
        }
        EXPECT_EQ(answered, 20) << child.err();
        // Still running, not a zombie.
        const std::string stat = testing::read_file("/proc/" + std::to_string(child.pid) + "/stat");
        const size_t state = stat.rfind(')');
        ASSERT_NE(state, std::string::npos);
        EXPECT_NE(stat.substr(state + 2, 1), "Z") << stat;
    }
}

// A shop whose owner signs in with a PIN, with an open cash session and a
// product of unbounded stock.
void prepare_shop(const std::string& path) {
    testing::copy_migrated_database(path);
    auto conn = db::Connection::open(path, db::kOpenFlags);
    ASSERT_TRUE(conn.has_value());
    testing::add_commerce(**conn, "COM-1", "Boutique");
    testing::add_account(**conn, "USR-O", "Awa", std::string("12345678"));
    testing::add_membership(**conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
    ASSERT_TRUE((*conn)
                    ->exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
                           "VALUES ('CS-1','COM-1','CAI-1','USR-O','open','2026-01-01T00:00:00+00:00');"
                           "INSERT INTO products (id, commerce_id, code, name, stock, price) "
                           "VALUES ('P-1','COM-1','C1','Produit',1e12,100);")
                    .has_value());
}

const std::string kSale =
    R"({"items":[{"product_id":"P-1","product_code":"C1","product_name":"Produit","qty":2,"unit_price":150}],)"
    R"("payments":[{"mode_label":"Espèces","amount":300}],"discount":0})";

// Descriptors open in this process now.
size_t open_descriptors() {
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++count;
    }
    return count;
}

// A write that touches many pages of a large table inside a savepoint (as a
// sale's rows and their change records do) keeps its journal in memory on
// every connection of the pool: it takes no descriptor, so that it cannot
// fail when the process has none left.
TEST(DescriptorLimit, APooledConnectionsSavepointTakesNoDescriptor) {
    testing::TempDir dir;
    const std::string path = dir.file("base.db");
    {
        auto setup = open_pooled_connection(path);
        ASSERT_TRUE(setup.has_value());
        ASSERT_TRUE(
            (*setup)
                ->exec("CREATE TABLE lines (id TEXT PRIMARY KEY, label TEXT);"
                       "CREATE INDEX lines_label ON lines (label);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                       "INSERT INTO lines SELECT lower(hex(randomblob(16))), lower(hex(randomblob(16))) "
                       "FROM n;")
                .has_value());
    }
    auto first = db::Connection::open(path, db::kOpenFlags);
    ASSERT_TRUE(first.has_value());
    auto pool = DbPool::open_database(std::move(*first), path, 4);
    for (ConnLease& lease : pool->lock_all_slots()) {
        SCOPED_TRACE(lease.slot_index());
        const size_t before = open_descriptors();
        ASSERT_TRUE(lease->exec("BEGIN IMMEDIATE; SAVEPOINT sale;").has_value());
        ASSERT_TRUE(
            lease
                ->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                       "INSERT INTO lines SELECT lower(hex(randomblob(16))), lower(hex(randomblob(16))) "
                       "FROM n;")
                .has_value());
        EXPECT_EQ(open_descriptors(), before);
        ASSERT_TRUE(lease->exec("ROLLBACK TO sale; RELEASE sale; ROLLBACK;").has_value());
    }
}

TEST(DescriptorLimit, OutOfDescriptorsATillsNewConnectionIsServedAtOnceAndEverySaleRecorded) {
    testing::raise_descriptor_limit();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 4096)
        GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai : " << own.rlim_cur;
    struct Case {
        const char* name;
        bool member_keeps;  // the member's own kept connections, else silent strangers
    };
    const Case cases[] = {{"1,100 silent strangers", false}, {"1,100 kept connections of a member", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string db = dir.file("base.db");
        prepare_shop(db);
        testing::ServerProcess child = testing::spawn_server_with_file_limit(
            TARVENO_SERVER_BIN, dir, {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0"}, 1024, 1024);
        ASSERT_GT(child.pid, 0);
        const std::regex banner("[\\s\\S]*http://127\\.0\\.0\\.1:([0-9]+) [\\s\\S]*");
        std::string out = child.wait_for_output(banner, std::chrono::seconds(120));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, banner)) << out << child.err();
        const auto port = static_cast<uint16_t>(std::stoi(m[1]));
        HttpResponse login =
            testing::post_json(port, "/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})");
        ASSERT_EQ(login.status, 200) << login.body;
        const std::string cookie = login.cookie("tarveno_local");
        ASSERT_FALSE(cookie.empty());

        std::unique_ptr<testing::RawFlood> strangers;
        std::vector<std::unique_ptr<HttpClient>> kept;
        if (c.member_keeps) {
            for (int i = 0; i < 1100; ++i) {
                auto client = std::make_unique<HttpClient>(port);
                client->set_read_timeout(30);
                (void)client->get("/api/sante", {{"Cookie", cookie}});
                kept.push_back(std::move(client));
            }
        } else {
            strangers =
                std::make_unique<testing::RawFlood>(port, 1100, testing::silent_from_many_addresses(1100));
            strangers->start();
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        // Each sale on a new connection, as a till opens one: answered within
        // a few seconds (waiting for the listener's pauses took 15), and
        // recorded.
        int recorded = 0;
        std::vector<int> statuses;
        for (int i = 0; i < 10; ++i) {
            HttpClient till(port);
            till.set_source_address("127.0.0.2");
            till.set_read_timeout(5);
            HttpResponse r =
                till.post("/api/ventes", kSale, {{"Cookie", cookie}, {"Content-Type", "application/json"}});
            statuses.push_back(r.status);
            if (r.status / 100 == 2) ++recorded;
        }
        if (strangers) {
            strangers->stop();
            EXPECT_GT(strangers->ended_by_server(), 0u);
        }
        EXPECT_EQ(recorded, 10) << ::testing::PrintToString(statuses) << child.err();
    }
}

}  // namespace
}  // namespace tarveno

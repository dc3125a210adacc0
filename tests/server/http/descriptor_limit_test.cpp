// The server program started with the usual soft limit of 1,024 open
// descriptors: start-up raises it to the hard limit and says so, and new
// connections are answered beside more idle ones than the usual limit
// holds. (When descriptors run out all the same, the listener drops as the
// ledger makes room, strangers' idle connections included: the ledger's own
// tests show whom; the sanitizers cannot run out of descriptors without
// taking their own checks for faults.)
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/raw_flood.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::HttpClient;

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

}  // namespace
}  // namespace tarveno

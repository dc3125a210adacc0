// A member's request never waits on a backlog. A shop in web mode catches up
// after the cloud was away: forty photos wait to be pushed, the cloud takes a
// second per push, and the background cycle pushes them page after page.
// Meanwhile the members of that commerce, more of them than threads in the
// blocking pool, and a member of another commerce send an ordinary request:
// each is answered from what the database holds, promptly, instead of
// queuing behind the cycle that carries the backlog.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/image_data.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/web_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::Fault;

constexpr int kMembers = 24;      // members of the backlogged commerce sending a request at once
constexpr int kPhotos = 40;       // products photographed while the cloud was away
constexpr size_t kPhotoBytes = 1'200'000;
const std::string kJournal = "/rest/v1/sync_operations";

// Writes `count` pending records of the commerce, each a product carrying a
// photo of `bytes`, as the photo route captures them.
void add_photo_backlog(testing::TestServer& server, const std::string& commerce, int count, size_t bytes) {
    const std::string photo = testing::png_url_of_size(bytes);
    auto lease = server.state().pool->acquire_connection();
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = std::string("PRD-").append(n);
        const nlohmann::json payload = {{"id", id},           {"code", std::string("P").append(n)},
                                        {"name", "Pagne"},    {"price", 500},
                                        {"cost", 300},        {"photo_path", photo},
                                        {"updated_at", now_rfc3339()}};
        ASSERT_TRUE(db::execute(*lease,
                                "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, "
                                "payload, created_at) VALUES (?1, ?2, 'product', ?3, 'upsert', ?4, ?5)",
                                std::string("SYN-P").append(n), commerce, id, payload.dump(), now_rfc3339()));
    }
}

TEST(OnDemandCycle, MembersAreAnsweredPromptlyWhileTheBackgroundCyclePushesABacklog) {
    testing::LogCapture logs;
    testing::FakeCloud cloud;
    testing::TestServerOptions options = testing::web_options(cloud, "COM-A");
    options.blocking_threads = 8;  // fewer than the commerce's members who ask at once
    testing::TestServer server(std::move(options));
    server.set_sync_cycle(sync_cycle_runner());

    struct Member {
        std::string commerce;
        std::string token;
    };
    std::vector<Member> members;
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-A", "Boutique A");
        testing::add_commerce(*lease, "COM-B", "Boutique B");
        for (int i = 0; i <= kMembers; ++i) {
            // The last one belongs to the other commerce.
            const std::string commerce = i < kMembers ? "COM-A" : "COM-B";
            const std::string n = std::to_string(i);
            const std::string email = std::string("vendeur").append(n).append("@boutique.test");
            testing::add_account(*lease, "USR-" + n, "Vendeur " + n, std::nullopt, std::nullopt, std::nullopt,
                                 email);
            testing::add_membership(*lease, "MBR-" + n, "USR-" + n, commerce, "Vendeur");
            const std::string user = cloud.add_user(email, "secret-1");
            cloud.add_member(commerce, user, "Vendeur");
            members.push_back({commerce, cloud.issue_access_token(user)});
        }
        ASSERT_TRUE(lease->exec("UPDATE memberships SET web_access=1"));
    }
    ASSERT_NO_FATAL_FAILURE(add_photo_backlog(server, "COM-A", kPhotos, kPhotoBytes));

    // A cloud that takes a second to store each push; its reads stay prompt.
    cloud.set_fault(kJournal,
                    Fault::delayed(1s).when([](const testing::RecordedCall& call) { return call.method == "POST"; }));
    const std::string service = cloud.add_user("synchro@example.com", "secret-svc");
    cloud.add_member("COM-A", service, "Propriétaire");
    CloudClient task_client = testing::client_for(cloud);
    task_client.config.sync_email = "synchro@example.com";
    task_client.config.sync_password = "secret-svc";
    SyncTasks tasks;
    std::shared_ptr<const SharedText> commerce(std::shared_ptr<void>{}, &server.state().server_commerce);
    tasks.spawn([&server, task_client, commerce](StopSignal& stop) {
        materialize_task(server.state().pool, task_client, commerce, 1s, stop);
    });
    // The background cycle is under way with the backlog.
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& call : cloud.calls_to(kJournal))
            if (call.method == "POST") return true;
        return false;
    }));

    struct Answer {
        int status = 0;
        std::chrono::milliseconds took{0};
    };
    std::vector<Answer> answers(members.size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < members.size(); ++i) {
        senders.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            auto r = testing::http_request(server.port(), "GET", "/api/ventes",
                                           {{"Authorization", "Bearer " + members[i].token},
                                            {"x-commerce-id", members[i].commerce}});
            answers[i] = {r.status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)};
        });
    }
    for (auto& t : senders) t.join();
    tasks.stop();
    cloud.clear_faults();

    // The bound leaves room for a busy machine; a request that queued behind
    // the backlog's cycle would take twenty seconds or its time-out.
    constexpr auto kPrompt = 5s;
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(members[i].commerce + " member " + std::to_string(i));
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_LT(answers[i].took, kPrompt) << answers[i].took.count() << " ms";
    }
}

}  // namespace
}  // namespace tarveno

// The server program killed inside a synchronisation cycle, then started
// again on the same file. It is killed (SIGKILL, from the crash point named
// by TARVENO_CRASH_POINT) after the cloud accepted its push and before the
// records were marked synced, in the middle of a page's apply, and between
// the apply and the cursor write. The cycle of the restarted program must
// end with every record once in the cloud, every record applied once, and
// the cursor at the last record, never behind an applied page.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/dates.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/link.hpp"
#include "server/db_pool.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::FakeCloud;

constexpr int kLocal = 5;
constexpr int kRemote = 600;  // a page long enough to be committed in several groups

std::string category(const std::string& id) {
    return nlohmann::json{{"id", id}, {"name", "Rayon " + id}, {"sort_order", 0},
                          {"updated_at", "2026-12-01T00:00:00+00:00"}}
        .dump();
}

// One installation of commerce COM-1 on a database file of its own, with
// local records waiting to be pushed, against a journal that holds another
// installation's records.
class Installation {
  public:
    Installation(FakeCloud& cloud, const std::string& user) : cloud_(cloud) {
        cloud_.clear_table("sync_operations");
        testing::copy_migrated_database(path_);
        auto conn = open_pooled_connection(path_).value();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        EXPECT_TRUE(db::execute(*conn,
                                "INSERT INTO settings (key, commerce_id, value) VALUES "
                                "('_cloud_refresh_token', 'COM-1', ?1)",
                                cloud_.issue_refresh_token(user)));
        auto device = sync::get_device_id(*conn);
        EXPECT_TRUE(device);
        for (int i = 0; i < kLocal && device; ++i) {
            std::string id = "CAT-L" + std::to_string(i);
            EXPECT_TRUE(sync::append_sync_op(*conn, "COM-1", "category", id, "insert", category(id), *device,
                                             now_rfc3339()));
        }
        std::vector<PendingOp> remote;
        for (int i = 0; i < kRemote; ++i) {
            char sid[32];
            std::snprintf(sid, sizeof sid, "SYN-r%04d", i);
            std::string id = "CAT-R" + std::to_string(i);
            remote.push_back(PendingOp{sid, "COM-1", "category", id, "insert", category(id),
                                       std::string("dev-other"), now_rfc3339()});
        }
        EXPECT_TRUE(upsert_sync_operations(testing::client_for(cloud_, true), remote, ""));
    }

    // The program in local mode, linked to the fake cloud: its refresh task
    // runs a cycle of the commerce at once.
    testing::ServerProcess start(std::optional<std::string> crash_point) {
        std::vector<std::string> env = {"TARVENO_LOCAL=1",
                                        "TARVENO_DB=" + path_,
                                        "TARVENO_PORT=0",
                                        "SUPABASE_URL=" + cloud_.url(),
                                        "SUPABASE_ANON_KEY=" + std::string(FakeCloud::kAnonKey),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                        "ASAN_OPTIONS=detect_leaks=0"};
        if (crash_point) env.push_back("TARVENO_CRASH_POINT=" + *crash_point);
        return testing::spawn_server(TARVENO_SERVER_BIN, dir_, env);
    }

    int64_t scalar(const std::string& sql) {
        auto conn = open_pooled_connection(path_).value();
        auto v = db::query_i64(*conn, sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    std::string cursor() {
        auto conn = open_pooled_connection(path_).value();
        auto v = db::query_text(*conn, "SELECT cursor FROM web_cursor WHERE commerce_id='COM-1'");
        return v && *v ? **v : std::string();
    }
    // Waits for the end of a successful cycle (its time of last synchronisation).
    bool wait_for_a_cycle(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (scalar("SELECT COUNT(*) FROM settings WHERE key='_cloud_last_sync' AND commerce_id='COM-1'") == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  private:
    FakeCloud& cloud_;
    testing::TempDir dir_;
    std::string path_ = dir_.file("crash.db");
};

TEST(SyncCrash, KilledInsideACycleTheNextCycleEndsWithEveryRecordOnceAndTheCursorAhead) {
    FakeCloud cloud;
    const std::string user = cloud.add_user("gerant@boutique.test", "motdepasse");
    cloud.add_member("COM-1", user);
    struct Case {
        const char* point;
        // What the killed cycle left, checked to be sure it died there.
        int64_t synced;                       // local records marked synced
        std::pair<int64_t, int64_t> applied;  // bounds of the remote records applied
    };
    const Case cases[] = {
        {"sync.after_push", 0, {0, 0}},
        {"sync.mid_apply", kLocal, {1, kRemote - 1}},
        {"sync.before_cursor", kLocal, {kRemote, kRemote}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        Installation site(cloud, user);
        testing::ServerProcess killed = site.start(c.point);
        ASSERT_GT(killed.pid, 0);
        EXPECT_EQ(killed.wait(std::chrono::seconds(120)), 128 + 9) << killed.err();
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NOT NULL"), c.synced);
        const int64_t applied = site.scalar("SELECT COUNT(*) FROM sync_applied_ops WHERE id GLOB 'SYN-r*'");
        EXPECT_GE(applied, c.applied.first);
        EXPECT_LE(applied, c.applied.second);
        EXPECT_EQ(site.cursor(), "");  // the killed cycle never wrote its cursor
        // The cloud took the push before the kill.
        EXPECT_EQ(cloud.rows("sync_operations").size(), static_cast<size_t>(kRemote + kLocal));

        testing::ServerProcess again = site.start(std::nullopt);
        ASSERT_GT(again.pid, 0);
        const bool cycled = site.wait_for_a_cycle(std::chrono::seconds(120));
        again.stop();
        ASSERT_TRUE(cycled) << again.err();

        // Every record once in the cloud, the local ones marked synced.
        std::map<std::string, int> in_cloud;
        std::string last;
        for (const auto& row : cloud.rows("sync_operations")) {
            auto r = nlohmann::json::parse(row);
            in_cloud[r["id"].get<std::string>()]++;
            last = std::max(last, r["server_received_at"].get<std::string>() + "|" + r["id"].get<std::string>());
        }
        EXPECT_EQ(in_cloud.size(), static_cast<size_t>(kRemote + kLocal));
        for (const auto& [id, n] : in_cloud) EXPECT_EQ(n, 1) << id;
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 0);
        // Every record applied, once; nothing held.
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM sync_applied_ops WHERE id GLOB 'SYN-r*'"), kRemote);
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM categories WHERE commerce_id='COM-1'"), kRemote + kLocal);
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
        // The cursor at the journal's last record, not behind any applied page.
        EXPECT_EQ(site.cursor(), last);
        EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check<>'ok'"), 0);
    }
}

}  // namespace
}  // namespace tarveno

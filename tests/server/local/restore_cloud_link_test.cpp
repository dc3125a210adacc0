// The cloud link of each commerce through the swap of a restore: the link
// that the live file holds (refresh token or credential store marker, with
// its state and e-mail) is what the restored file holds, for every commerce
// that both files hold; the rest of the restored file is the backup's. A
// swap stopped at any step leaves one whole file or the other, each with
// its own consistent link, and a link that cannot be carried replaces
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "server/db_pool.hpp"
#include "server/local/backup_store.hpp"
#include "server/startup.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

namespace fs = std::filesystem;

// A whole-schema database holding these commerces.
void make_database(const std::string& path, const std::vector<std::string>& commerces) {
    testing::copy_migrated_database(path);
    auto conn = open_pooled_connection(path).value();
    for (const auto& id : commerces) testing::add_commerce(*conn, id, "Boutique " + id);
}

void put_setting(db::Connection& conn, const std::string& key, const std::string& commerce,
                 const std::string& value, const std::string& updated_at) {
    ASSERT_TRUE(db::execute(conn,
                            "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES (?1, ?2, ?3, ?4)",
                            key, commerce, value, updated_at));
}

// Every settings row, as "key|commerce|value|updated_at", in key order.
std::vector<std::string> settings_of(db::Connection& conn) {
    std::vector<std::string> out;
    auto st = conn.prepare(
        "SELECT key || '|' || commerce_id || '|' || COALESCE(value, '<null>') || '|' || updated_at FROM settings "
        "ORDER BY commerce_id, key");
    while (st.step().value()) out.push_back(st.text(0));
    return out;
}

bool has_commerce(db::Connection& conn, const std::string& id) {
    return restored_commerce_exists(conn, id);
}

size_t scratch_files(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".restore-") != std::string::npos) ++n;
    return n;
}

const MemberContext kCaller{"USR-O", "MBR-O", "COM-A", "Propriétaire", "Awa", "Boutique"};

// The live file and a backup of the same machine, each with a link of its
// own for some of their commerces:
//   COM-A  linked in both: the live token replaces the backup's, with its
//          state and e-mail;
//   COM-B  the live file keeps its token in the credential store and has no
//          state row; the backup holds a plain token and a state;
//   COM-C  linked in the backup only (the live file waits for an e-mail);
//   COM-D  linked in the live file, not held by the backup;
//   COM-E  held and linked by the backup only;
//   COM-F  linked in the live file only (the backup waits for an e-mail).
struct TwoFiles {
    explicit TwoFiles(const testing::TempDir& dir) : live(dir.file("live.db")), scratch(restore_scratch_path(live)) {
        make_database(live, {"COM-A", "COM-B", "COM-C", "COM-D", "COM-F"});
        make_database(scratch, {"COM-A", "COM-B", "COM-C", "COM-E", "COM-F"});
        auto l = open_pooled_connection(live).value();
        put_setting(*l, "_cloud_refresh_token", "COM-A", "rt-live-A", "2026-12-10T08:00:00Z");
        put_setting(*l, "_cloud_state", "COM-A", "connected", "2026-12-10T08:00:01Z");
        put_setting(*l, "_cloud_email", "COM-A", "awa@example.com", "2026-12-01T00:00:00Z");
        put_setting(*l, "_cloud_last_sync", "COM-A", "2026-12-10T08:00:02Z", "2026-12-10T08:00:02Z");
        put_setting(*l, "_cloud_refresh_token", "COM-B", "__vault__", "2026-12-10T09:00:00Z");
        put_setting(*l, "_cloud_email", "COM-B", "bintou@example.com", "2026-12-02T00:00:00Z");
        put_setting(*l, "_cloud_pending_email", "COM-C", "chef@example.com", "2026-12-03T00:00:00Z");
        put_setting(*l, "_cloud_refresh_token", "COM-D", "rt-live-D", "2026-12-04T00:00:00Z");
        put_setting(*l, "_cloud_email", "COM-D", "dian@example.com", "2026-12-04T00:00:00Z");
        put_setting(*l, "_cloud_refresh_token", "COM-F", "rt-live-F", "2026-12-06T00:00:00Z");
        put_setting(*l, "_cloud_state", "COM-F", "pending", "2026-12-06T00:00:01Z");

        auto b = open_pooled_connection(scratch).value();
        put_setting(*b, "_cloud_refresh_token", "COM-A", "rt-old-A", "2026-11-01T00:00:00Z");
        put_setting(*b, "_cloud_state", "COM-A", "expired", "2026-11-01T00:00:01Z");
        put_setting(*b, "_cloud_email", "COM-A", "ancien@example.com", "2026-10-01T00:00:00Z");
        put_setting(*b, "_cloud_last_sync", "COM-A", "2026-11-01T00:00:02Z", "2026-11-01T00:00:02Z");
        put_setting(*b, "ticket_pied", "COM-A", "Merci", "2026-11-01T00:00:03Z");
        put_setting(*b, "_cloud_refresh_token", "COM-B", "rt-old-B", "2026-11-02T00:00:00Z");
        put_setting(*b, "_cloud_state", "COM-B", "connected", "2026-11-02T00:00:01Z");
        put_setting(*b, "_cloud_refresh_token", "COM-C", "rt-old-C", "2026-11-03T00:00:00Z");
        put_setting(*b, "_cloud_email", "COM-C", "chef@example.com", "2026-11-03T00:00:00Z");
        put_setting(*b, "_cloud_refresh_token", "COM-E", "rt-old-E", "2026-11-05T00:00:00Z");
        put_setting(*b, "_cloud_pending_email", "COM-F", "fode@example.com", "2026-11-06T00:00:00Z");
    }
    std::string live, scratch;
};

// The settings that the restored file holds once the live links are carried.
const std::vector<std::string> kRestoredSettings = {
    "_cloud_email|COM-A|awa@example.com|2026-12-01T00:00:00Z",
    "_cloud_last_sync|COM-A|2026-11-01T00:00:02Z|2026-11-01T00:00:02Z",
    "_cloud_refresh_token|COM-A|rt-live-A|2026-12-10T08:00:00Z",
    "_cloud_state|COM-A|connected|2026-12-10T08:00:01Z",
    "ticket_pied|COM-A|Merci|2026-11-01T00:00:03Z",
    "_cloud_email|COM-B|bintou@example.com|2026-12-02T00:00:00Z",
    "_cloud_refresh_token|COM-B|__vault__|2026-12-10T09:00:00Z",
    "_cloud_email|COM-C|chef@example.com|2026-11-03T00:00:00Z",
    "_cloud_refresh_token|COM-C|rt-old-C|2026-11-03T00:00:00Z",
    "_cloud_refresh_token|COM-E|rt-old-E|2026-11-05T00:00:00Z",
    "_cloud_pending_email|COM-F|fode@example.com|2026-11-06T00:00:00Z",
    "_cloud_refresh_token|COM-F|rt-live-F|2026-12-06T00:00:00Z",
    "_cloud_state|COM-F|pending|2026-12-06T00:00:01Z",
};

std::expected<bool, SwapFailure> swap(DbPool& pool, const TwoFiles& files) {
    FileGate::SwapHold hold = pool.gate().enter_swap();
    return swap_database(hold, pool, files.live, files.scratch, kCaller);
}

TEST(RestoreCloudLink, TheLiveLinkOfEachCommerceHeldByBothFilesIsCarried) {
    testing::TempDir dir;
    TwoFiles files(dir);
    std::vector<std::string> live_settings;
    {
        auto l = open_pooled_connection(files.live).value();
        live_settings = settings_of(*l);
    }
    auto pool = DbPool::open_database(open_and_migrate(files.live).value(), files.live);
    auto r = swap(*pool, files);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    {
        auto held = pool->lock_all_slots();
        for (auto& slot : held) {
            SCOPED_TRACE("slot " + std::to_string(slot.slot_index()));
            EXPECT_TRUE(has_commerce(*slot, "COM-E"));
            EXPECT_EQ(settings_of(*slot), kRestoredSettings);
        }
    }
    // The replaced file, kept aside, is as it was.
    auto previous = open_pooled_connection(set_aside_path(files.live)).value();
    EXPECT_EQ(settings_of(*previous), live_settings);
    EXPECT_EQ(scratch_files(dir.path()), 0u);
}

// A process that dies part-way leaves, for the next start-up, either the
// live file with its own link or the restored file with the carried one.
TEST(RestoreCloudLink, AnInterruptedSwapLeavesOneWholeFileOrTheOther) {
    struct Case {
        const char* name;
        SwapStep step;
        bool restored;
    };
    const Case cases[] = {
        {"links carried into the scratch file", SwapStep::LinksCarried, false},
        {"connections closed", SwapStep::PlaceholdersIn, false},
        {"live file set aside", SwapStep::SetAside, false},
        {"journal files removed", SwapStep::WalRemoved, false},
        {"restored file renamed in", SwapStep::Installed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        TwoFiles files(dir);
        std::vector<std::string> live_settings;
        {
            auto l = open_pooled_connection(files.live).value();
            live_settings = settings_of(*l);
        }
        {
            auto pool = DbPool::open_database(open_and_migrate(files.live).value(), files.live);
            set_swap_stop_for_tests([&](SwapStep s) { return s == c.step; });
            auto r = swap(*pool, files);
            set_swap_stop_for_tests({});
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().abandoned);
        }
        repair_interrupted_restore(files.live);
        auto conn = open_and_migrate(files.live);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(db::query_text(**conn, "PRAGMA integrity_check").value().value_or(""), "ok");
        EXPECT_EQ(has_commerce(**conn, "COM-E"), c.restored);
        EXPECT_EQ(settings_of(**conn), c.restored ? kRestoredSettings : live_settings);
    }
}

// A link that cannot be written into the restored file stops the restore
// before any file moves: the live file serves on, and the scratch file goes.
TEST(RestoreCloudLink, ALinkThatCannotBeCarriedReplacesNothing) {
    testing::TempDir dir;
    TwoFiles files(dir);
    {
        auto b = open_pooled_connection(files.scratch).value();
        ASSERT_TRUE(b->exec("CREATE TRIGGER refuse_token BEFORE INSERT ON settings "
                            "WHEN NEW.key = '_cloud_refresh_token' BEGIN SELECT RAISE(ABORT, 'refusé'); END;"));
    }
    std::vector<std::string> live_settings;
    {
        auto l = open_pooled_connection(files.live).value();
        live_settings = settings_of(*l);
    }
    auto pool = DbPool::open_database(open_and_migrate(files.live).value(), files.live);
    auto r = swap(*pool, files);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().abandoned);
    EXPECT_EQ(r.error().message,
              "Le lien cloud de ce poste n'a pas pu être conservé dans la sauvegarde : rien n'a été remplacé. "
              "Réessayez la restauration.");
    {
        auto held = pool->lock_all_slots();
        for (auto& slot : held) {
            SCOPED_TRACE("slot " + std::to_string(slot.slot_index()));
            EXPECT_TRUE(has_commerce(*slot, "COM-D"));
            EXPECT_EQ(settings_of(*slot), live_settings);
        }
    }
    EXPECT_FALSE(fs::exists(set_aside_path(files.live)));
    EXPECT_EQ(scratch_files(dir.path()), 0u);
}

// After a roll-back that could not reopen the database, the pool's first
// slot serves no file: a restore still puts one back, with the backup's link.
TEST(RestoreCloudLink, WithNoLiveFileOpenTheBackupKeepsItsOwnLink) {
    testing::TempDir dir;
    TwoFiles files(dir);
    std::vector<std::string> backup_settings;
    {
        auto b = open_pooled_connection(files.scratch).value();
        backup_settings = settings_of(*b);
    }
    auto pool = DbPool::open_database(open_and_migrate(files.live).value(), files.live);
    {
        auto held = pool->lock_all_slots();
        held[0].replace(db::Connection::open(":memory:").value());
    }
    auto r = swap(*pool, files);
    ASSERT_TRUE(r) << r.error().message;
    auto lease = pool->acquire_connection();
    EXPECT_TRUE(has_commerce(*lease, "COM-E"));
    EXPECT_EQ(settings_of(*lease), backup_settings);
}

}  // namespace
}  // namespace tarveno

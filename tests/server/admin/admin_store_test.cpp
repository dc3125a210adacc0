// The editor configuration store and the journal's push to the cloud, below
// the routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/log.hpp"
#include "server/admin/audit_push.hpp"
#include "server/admin/editor_config.hpp"
#include "server/admin/journal.hpp"
#include "server/db_pool.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using json = nlohmann::json;
using testing::FakeCloud;
using testing::Fault;

// The steps share one connection and build on each other: each load or merge sees the row that the
// step before it left.
TEST(EditorConfig, LoadSaveAndMerge) {
    testing::TestDb db;
    auto conn = db.open_another();
    EXPECT_EQ(admin::load_editor_config(*conn), json::object());
    // An UPDATE that matches no row still succeeds in SQLite, so this holds whether or not the
    // load above created row 1. The text that the next line inserts does not parse as JSON, and
    // loading it gives an empty object instead of an error.
    ASSERT_TRUE(conn->exec("UPDATE editor_config SET data='x' WHERE id=1"));
    ASSERT_TRUE(conn->exec("INSERT INTO editor_config (id, data) VALUES (1, 'not json')"));
    EXPECT_EQ(admin::load_editor_config(*conn), json::object());

    // The keys are given out of order on purpose: nlohmann::json keeps object keys sorted, so the
    // stored text is predictable and can be compared as an exact string.
    admin::save_editor_config(*conn, json{{"zeta", 1}, {"alpha", {{"b", 1}, {"a", 2}}}});
    auto text = db::query_text(*conn, "SELECT data FROM editor_config WHERE id=1");
    EXPECT_EQ(**text, R"({"alpha":{"a":2,"b":1},"zeta":1})");
    // A nested object is replaced whole, a null member kept as null.
    json merged = admin::merge_editor_config(*conn, json{{"alpha", {{"c", 3}}}, {"zeta", nullptr}});
    // Members are replaced at the top level only: alpha goes from {"a":2,"b":1} to {"c":3}, losing
    // a and b. A standard JSON merge patch would have kept both and removed zeta.
    EXPECT_EQ(merged, (json{{"alpha", {{"c", 3}}}, {"zeta", nullptr}}));
    // A patch that is not an object changes nothing, and the merge gives back the stored document.
    EXPECT_EQ(admin::merge_editor_config(*conn, json::array()), admin::load_editor_config(*conn));

    // A stored value that is not an object is loaded as it is, and a merge
    // starts again from an empty object.
    admin::save_editor_config(*conn, nullptr);
    EXPECT_EQ(admin::load_editor_config(*conn), nullptr);
    EXPECT_EQ(admin::merge_editor_config(*conn, json{{"logo", "l"}}), (json{{"logo", "l"}}));

    // A row written behind the store's back is read afresh.
    ASSERT_TRUE(conn->exec(R"(UPDATE editor_config SET data='{"platform_admins":[" A@B.C ",3,""]}' WHERE id=1)"));
    // Addresses are trimmed and lowercased, and entries that are not strings or are empty are
    // dropped, so three entries give one administrator.
    EXPECT_EQ(admin::editor_platform_admins(admin::load_editor_config(*conn)), std::vector<std::string>{"a@b.c"});
}

TEST(EditorConfig, PullAndPush) {
    FakeCloud cloud;
    testing::TestDb db;
    auto pool = DbPool::open_database(db.open_another(), db.path());
    CloudClient with_key = testing::client_for(cloud, true);
    CloudClient without_key = testing::client_for(cloud, false);

    // The missing key is reported before any request leaves, hence the count of zero calls below.
    EXPECT_EQ(admin::push_editor_config(without_key, json::object()).error(),
              "config éditeur cloud indisponible (SUPABASE_SERVICE_ROLE_KEY absente)");
    EXPECT_EQ(cloud.count("/rest/v1/editor_config"), 0u);
    ASSERT_TRUE(admin::push_editor_config(with_key, json{{"logo", "l"}}));
    ASSERT_TRUE(admin::push_editor_config(with_key, json{{"logo", "m"}}));
    // The second push replaces the first one's row, so "m" is the value that the pull below must
    // bring.
    ASSERT_EQ(cloud.rows("editor_config").size(), 1u);

    // The pull without a key sends the public key and an empty bearer.
    admin::pull_editor_config(*pool, without_key, "");
    auto call = cloud.calls_to("/rest/v1/editor_config").back();
    // (The trailing blank of "Bearer " is optional white space on the wire.)
    EXPECT_EQ(call.header("authorization"), "Bearer");
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kAnonKey));
    {
        // The inner scope gives the lease back before the next pull uses the pool.
        auto lease = pool->acquire_connection();
        EXPECT_EQ(admin::load_editor_config(*lease), (json{{"logo", "m"}}));
    }
    // An empty cloud table leaves the local document as it is.
    cloud.clear_table("editor_config");
    admin::pull_editor_config(*pool, with_key, "");
    auto lease = pool->acquire_connection();
    EXPECT_EQ(admin::load_editor_config(*lease), (json{{"logo", "m"}}));

    cloud.set_fault("/rest/v1/editor_config", Fault::answer(401, "nope"));
    EXPECT_EQ(admin::push_editor_config(with_key, json::object()).error(),
              "config éditeur push : 401 Unauthorized nope");
}

// A cycle sends at most 200 rows, so the 450 pending ones go 450, 250, 50, 0 over three accepted
// cycles.
TEST(AuditPush, DeliversInBatchesOldestFirstAndKeepsRefusedRows) {
    FakeCloud cloud;
    testing::TestDb db;
    auto pool = DbPool::open_database(db.open_another(), db.path());
    {
        auto lease = pool->acquire_connection();
        // One transaction spares a commit for each of the 450 inserts.
        ASSERT_TRUE(lease->exec("BEGIN"));
        for (int i = 0; i < 450; ++i) {
            char at[32];
            // One second per row, zero-padded, makes text order the same as time order: row 449
            // gets 00:07:29. The ids would not sort that way, as "AAU-10" comes before "AAU-2".
            std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
            ASSERT_TRUE(db::execute(*lease,
                                    "INSERT INTO admin_audit (id, at, admin_email, commerce_id, action, detail) "
                                    "VALUES (?1, ?2, 'a@b.c', NULL, 'x', 'y')",
                                    "AAU-" + std::to_string(i), std::string(at)));
        }
        ASSERT_TRUE(lease->exec("COMMIT"));
    }
    auto pending = [&] {
        auto lease = pool->acquire_connection();
        return **db::query_i64(*lease, "SELECT COUNT(*) FROM admin_audit WHERE cloud_at IS NULL");
    };

    // Without a service key nothing is sent.
    admin::run_audit_push_cycle(*pool, testing::client_for(cloud, false));
    EXPECT_EQ(cloud.count("/rest/v1/admin_audit"), 0u);

    CloudClient client = testing::client_for(cloud, true);
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    cloud.set_fault("/rest/v1/admin_audit", Fault::answer(401, "refus").only(1));
    admin::run_audit_push_cycle(*pool, client);
    // The sink holds a reference to the local vector, so it is removed as soon as the refused
    // cycle ends.
    set_log_sink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[audit-cloud] push audit : audit : 401 Unauthorized refus");
    // A refused batch leaves cloud_at null on its rows, so the next cycle takes the same ones
    // again, from AAU-0.
    EXPECT_EQ(pending(), 450);

    admin::run_audit_push_cycle(*pool, client);
    EXPECT_EQ(pending(), 250);
    json first = json::parse(cloud.calls_to("/rest/v1/admin_audit").back().body);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first[0]["id"], "AAU-0");
    EXPECT_EQ(first[0]["commerce_id"], nullptr);
    // Six members, as many as the columns inserted above: sending cloud_at as well would make
    // seven.
    EXPECT_EQ(first[0].size(), 6u);
    admin::run_audit_push_cycle(*pool, client);
    admin::run_audit_push_cycle(*pool, client);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(json::parse(cloud.calls_to("/rest/v1/admin_audit").back().body).size(), 50u);
    EXPECT_EQ(cloud.rows("admin_audit").size(), 450u);
}

}  // namespace
}  // namespace tarveno

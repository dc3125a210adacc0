// One synchronisation cycle against the fake cloud: push in both modes, pull
// page by page with the cursor, failures at every cloud call, bad answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/cursor.hpp"
#include "server/cloud/apply_batch.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/local/backup_store.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::FakeCloud;
using testing::Fault;
using testing::LogCapture;

const std::string kJournal = "/rest/v1/sync_operations";

// Sets or clears TARVENO_SYNC_RELAY_URL for one test.
class RelayEnv {
  public:
    explicit RelayEnv(const std::string& url) { setenv("TARVENO_SYNC_RELAY_URL", url.c_str(), 1); }
    ~RelayEnv() { unsetenv("TARVENO_SYNC_RELAY_URL"); }
};


std::string category_payload(const std::string& id, const std::string& name = "Rayon") {
    return nlohmann::json{{"id", id}, {"name", name}, {"sort_order", 0}, {"updated_at", "2026-12-01T00:00:00+00:00"}}
        .dump();
}

// A device of commerce C1: its own database and pool, against the fake cloud.
class SyncCycleTest : public ::testing::Test {
  protected:
    FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    CloudClient service = testing::client_for(cloud, /*with_service_key=*/true);
    std::string user_id = cloud.add_user("awa@example.com", "secret-1");
    std::string token = cloud.issue_access_token(user_id);
    testing::TestDb db;
    std::shared_ptr<DbPool> pool;
    int remote_count = 0;
    int local_count = 0;

    void SetUp() override {
        cloud.add_member("C1", user_id, "Propriétaire");
        testing::add_commerce(db.conn(), "C1", "Boutique Awa");
        pool = DbPool::open_database(db.open_another(), db.path());
    }

    // Local changes waiting to be pushed.
    void add_pending(int n) {
        auto lease = pool->acquire_connection();
        for (int i = 0; i < n; ++i) {
            std::string id = "CAT-L" + std::to_string(local_count++);
            ASSERT_TRUE(sync::append_sync_op(*lease, "C1", "category", id, "insert", category_payload(id), "dev-local",
                                             now_rfc3339()));
        }
    }
    // Changes that other devices wrote into the cloud journal.
    void add_remote(int n, const std::string& commerce = "C1") {
        std::vector<PendingOp> batch;
        for (int i = 0; i < n; ++i) {
            std::string id = "CAT-R" + std::to_string(remote_count++);
            char sid[64];
            snprintf(sid, sizeof sid, "SYN-r%08d", remote_count);
            batch.push_back(PendingOp{sid, commerce, "category", id, "insert", category_payload(id),
                                      std::string("dev-other"), now_rfc3339()});
            if (batch.size() == 500 || i + 1 == n) {
                auto stored = upsert_sync_operations(service, batch, "");
                ASSERT_TRUE(stored) << stored.error();
                batch.clear();
            }
        }
        cloud.clear_calls();
    }
    int64_t scalar(const std::string& sql) {
        auto lease = pool->acquire_connection();
        auto v = db::query_i64(*lease, sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    std::string cursor() {
        auto lease = pool->acquire_connection();
        auto stored = sync::read_pull_cursor(*lease, "C1");
        EXPECT_TRUE(stored) << fmt_core_error(stored.error());
        return stored.value_or("");
    }
    SyncCycleOutcome cycle(SyncCycleReport* report = nullptr) {
        return run_sync_cycle(*pool, client, "C1", token, {}, report);
    }
    size_t journal_calls(const std::string& method) {
        size_t n = 0;
        for (const auto& c : cloud.calls_to(kJournal)) n += c.method == method;
        return n;
    }
    // Each journal record once in the cloud.
    void expect_cloud_journal_unique() {
        std::multiset<std::string> ids;
        for (const auto& row : cloud.rows("sync_operations")) ids.insert(nlohmann::json::parse(row)["id"]);
        for (const auto& id : ids) EXPECT_EQ(ids.count(id), 1u) << id;
    }
};

// Cursor positions compared as the journal orders them.
bool not_before(const std::string& later, const std::string& earlier) {
    if (earlier == std::string(sync::kJournalStart)) return true;
    auto split = [](const std::string& c) {
        auto bar = c.find('|');
        return std::pair{parse_time(c.substr(0, bar)), c.substr(bar + 1)};
    };
    auto [lt, lid] = split(later);
    auto [et, eid] = split(earlier);
    if (!lt || !et) return false;
    return *lt > *et || (*lt == *et && lid >= eid);
}

TEST_F(SyncCycleTest, PushesThenPullsPageByPageWithTheCursor) {
    add_pending(3);
    add_remote(2497);  // 2500 records in the journal once the push is in
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(report.pending, 3u);
    EXPECT_EQ(report.accepted, 3u);
    EXPECT_EQ(report.pulled, 2500u);
    EXPECT_EQ(report.pages, 3u);  // 1000, 1000, 500
    EXPECT_EQ(journal_calls("POST"), 1u);
    EXPECT_EQ(journal_calls("GET"), 3u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 2500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE commerce_id='C1'"), 2500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_heartbeat WHERE commerce_id='C1'"), 1);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C1'"), 0);

    // The cursor is the last record's reception time and id.
    std::string expected;
    for (const auto& row : cloud.rows("sync_operations")) {
        auto r = nlohmann::json::parse(row);
        std::string position = r["server_received_at"].get<std::string>() + "|" + r["id"].get<std::string>();
        expected = std::max(expected, position);
    }
    EXPECT_EQ(cursor(), expected);
    auto gets = cloud.calls_to(kJournal);
    EXPECT_NE(gets.back().query.find("order=server_received_at.asc,id.asc&limit=1000"), std::string::npos);

    // Nothing new: no push; the look-back has the cloud count the records
    // received in the two minutes before the cursor (all 2499 but the
    // cursor's own), all known here, so it asks for no id and fetches nothing
    // whole; the pull from the cursor finds nothing.
    cloud.clear_calls();
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(journal_calls("POST"), 0u);
    EXPECT_EQ(journal_calls("HEAD"), 1u);
    EXPECT_EQ(journal_calls("GET"), 1u);
    EXPECT_EQ(report.pulled, 0u);
    EXPECT_EQ(cloud.served("sync_operations").rows, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 2500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE commerce_id='C1'"), 2500);
    EXPECT_EQ(cursor(), expected);
    EXPECT_NE(cloud.calls_to(kJournal).front().query.find("&and=(server_received_at.gt."), std::string::npos);
}

TEST_F(SyncCycleTest, ARecordShownLateBehindTheCursorIsPulledAndAppliedOnce) {
    add_remote(3);
    ASSERT_TRUE(cycle());
    const std::string ahead = cursor();
    auto ahead_time = parse_time(ahead.substr(0, ahead.find('|')));
    ASSERT_TRUE(ahead_time);
    // A record stamped before the cursor's time that the journal shows only
    // now (stamped when its transaction began, committed later).
    auto late = [&](const std::string& id, std::chrono::seconds before) {
        cloud.insert_row("sync_operations",
                         nlohmann::json{{"id", id},
                                        {"commerce_id", "C1"},
                                        {"entity_type", "category"},
                                        {"entity_id", "CAT-" + id},
                                        {"operation", "insert"},
                                        {"payload", category_payload("CAT-" + id)},
                                        {"origin_device", "dev-other"},
                                        {"created_at", format_rfc3339(*ahead_time - before)},
                                        {"server_received_at", format_rfc3339(*ahead_time - before)}}
                             .dump());
    };
    late("SYN-late", std::chrono::seconds(90));
    add_remote(1);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id='CAT-SYN-late'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 5);
    EXPECT_TRUE(not_before(cursor(), ahead));
    EXPECT_NE(cursor(), ahead);  // moved to the newest record, never back to the late one

    // Pulled again by the next cycles, it is not applied a second time.
    ASSERT_TRUE(cycle());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 5);
}

// A record of the journal as another device wrote it, with its own stamps.
nlohmann::json journal_row(const std::string& id, const std::string& received_at) {
    return nlohmann::json{{"id", id},
                          {"commerce_id", "C1"},
                          {"entity_type", "category"},
                          {"entity_id", "CAT-" + id},
                          {"operation", "insert"},
                          {"payload", category_payload("CAT-" + id)},
                          {"origin_device", "dev-other"},
                          {"created_at", received_at},
                          {"server_received_at", received_at}};
}

// The look-back asks for ids and stamps; of the window's records only the one
// that this database has not seen is fetched whole, and only once.
TEST_F(SyncCycleTest, TheLookBackFetchesWholeOnlyTheRecordsNotSettledHere) {
    add_remote(30);
    ASSERT_TRUE(cycle());
    const std::string ahead = cursor();
    auto ahead_time = parse_time(ahead.substr(0, ahead.find('|')));
    ASSERT_TRUE(ahead_time);
    // Shown late, stamped 40 s before the cursor: inside the window.
    cloud.insert_row("sync_operations",
                     journal_row("SYN-late", format_rfc3339(*ahead_time - std::chrono::seconds(40))).dump());
    add_remote(2);  // clears the counts
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id='CAT-SYN-late'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 33);
    EXPECT_EQ(report.caught_up, 1u);
    EXPECT_EQ(report.pulled, 3u);
    // Whole rows: the late record and the two new ones; the window's 29
    // records applied before and the late one came as ids and stamps.
    auto served = cloud.served("sync_operations");
    EXPECT_EQ(served.whole_rows, 3u);
    EXPECT_EQ(served.rows - served.whole_rows, 30u);
    std::vector<testing::RecordedCall> calls;
    for (auto& c : cloud.calls_to(kJournal)) {
        if (c.method == "GET") calls.push_back(c);
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(journal_calls("HEAD"), 1u);  // the count of the window, before its ids
    EXPECT_TRUE(calls[0].query.starts_with("select=id,server_received_at&commerce_id=eq.C1&and=(")) << calls[0].query;
    EXPECT_NE(calls[1].query.find("&id=in.(SYN-late)&"), std::string::npos) << calls[1].query;
    EXPECT_NE(calls[2].query.find("&or=(server_received_at.gt."), std::string::npos) << calls[2].query;
    EXPECT_NE(cursor(), ahead);
    EXPECT_TRUE(not_before(cursor(), ahead));

    // The next cycles count it among the known records: nothing is asked
    // for again, by id or whole.
    cloud.clear_calls();
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(report.pulled, 0u);
    EXPECT_EQ(cloud.served("sync_operations").rows, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 33);
    for (const auto& call : cloud.calls_to(kJournal)) EXPECT_EQ(call.query.find("id=in."), std::string::npos);

    // A restarted server (a new pool on the same database) knows nothing of
    // the window: it asks for its ids once, finds them all settled, and
    // fetches none of them whole.
    pool = DbPool::open_database(db.open_another(), db.path());
    cloud.clear_calls();
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(report.pulled, 0u);
    EXPECT_EQ(cloud.served("sync_operations").whole_rows, 0u);
    EXPECT_EQ(cloud.served("sync_operations").rows, 32u);  // the window but the cursor's own record
    cloud.clear_calls();
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(cloud.served("sync_operations").rows, 0u);
}

// A window of more ids than a page is walked page by page to its end: late
// records on its first and on its last page are both found.
TEST_F(SyncCycleTest, TheLookBackWalksAWindowOfMoreIdsThanAPage) {
    add_remote(1500);
    ASSERT_TRUE(cycle());
    const std::string ahead = cursor();
    auto ahead_time = parse_time(ahead.substr(0, ahead.find('|')));
    ASSERT_TRUE(ahead_time);
    std::string first_time;
    for (const auto& row : cloud.rows("sync_operations")) {
        std::string t = nlohmann::json::parse(row)["server_received_at"];
        if (first_time.empty() || *parse_time(t) < *parse_time(first_time)) first_time = t;
    }
    // One just after the window's first record, one just before the cursor.
    cloud.insert_row("sync_operations",
                     journal_row("SYN-early", format_rfc3339(*parse_time(first_time) + std::chrono::microseconds(1)))
                         .dump());
    cloud.insert_row("sync_operations",
                     journal_row("SYN-last", format_rfc3339(*ahead_time - std::chrono::microseconds(1))).dump());
    cloud.clear_calls();
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(report.caught_up, 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id IN ('CAT-SYN-early','CAT-SYN-last')"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 1502);
    size_t stamp_pages = 0;
    for (const auto& call : cloud.calls_to(kJournal)) stamp_pages += call.query.starts_with("select=id,");
    EXPECT_EQ(stamp_pages, 2u);  // 1000 ids, then 501
    auto served = cloud.served("sync_operations");
    EXPECT_EQ(served.whole_rows, 2u);
    EXPECT_EQ(served.rows - served.whole_rows, 1501u);
    EXPECT_EQ(cursor(), ahead);  // the cursor never moves back
}

// A cursor that cannot be read fails the cycle: the journal is never asked
// for from its start.
TEST_F(SyncCycleTest, ACursorThatCannotBeReadFailsTheCycle) {
    add_remote(3);
    ASSERT_TRUE(cycle());
    add_remote(2);
    {
        auto all = pool->lock_all_slots();
        ASSERT_TRUE(all[0]->exec("ALTER TABLE web_cursor RENAME TO web_cursor_away"));
    }
    LogCapture logs;
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("lecture du curseur de synchronisation : ")) << outcome.error();
    EXPECT_EQ(logs.with("[synchro] C1 : lecture du curseur de synchronisation").size(), 1u);
    EXPECT_EQ(journal_calls("GET"), 0u);
    EXPECT_EQ(report.pulled, 0u);
    {
        auto all = pool->lock_all_slots();
        ASSERT_TRUE(all[0]->exec("ALTER TABLE web_cursor_away RENAME TO web_cursor"));
    }
    // Readable again: the next cycle goes on from the stored cursor.
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(report.pulled, 2u);
    for (const auto& call : cloud.calls_to(kJournal)) EXPECT_EQ(call.query.find("1970-01-01"), std::string::npos);
}

TEST_F(SyncCycleTest, AFullPageOfRecordsAppliedBeforeStillMovesThePullOn) {
    // 1500 records within the look-back: the next cycle's first page holds
    // 1000 records applied before, all behind the stored cursor, which does
    // not move back; the pull goes on after that page to the new records.
    add_remote(1500);
    ASSERT_TRUE(cycle());
    add_remote(2);
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(journal_calls("GET"), 1u);  // the window's records are all known here: no id asked for
    EXPECT_EQ(report.pulled, 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 1502);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE commerce_id='C1'"), 1502);

    // A page applied whose cursor write was lost (the stored cursor is behind
    // it): the page comes again, nothing applies twice, the cursor moves.
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(lease->exec("DELETE FROM web_cursor"));
    }
    add_remote(1);
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(report.pulled, 1503u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 1503);
    std::string last;
    for (const auto& row : cloud.rows("sync_operations")) {
        auto r = nlohmann::json::parse(row);
        last = std::max(last, r["server_received_at"].get<std::string>() + "|" + r["id"].get<std::string>());
    }
    EXPECT_EQ(cursor(), last);
}

TEST_F(SyncCycleTest, AJournalThatGivesTheSameFullPageAgainEndsTheCycle) {
    // Records without a reception time cannot be ordered against the pull's
    // position: a journal that answers the same full page again must not
    // keep the pull on it for ever.
    nlohmann::json page = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
        char sid[32];
        std::snprintf(sid, sizeof sid, "SYN-u%04d", i);
        page.push_back({{"id", sid},
                        {"commerce_id", "C1"},
                        {"entity_type", "category"},
                        {"entity_id", std::string("CAT-") + sid},
                        {"operation", "insert"},
                        {"payload", category_payload(std::string("CAT-") + sid)},
                        {"origin_device", nullptr},
                        {"created_at", "2026-12-01T00:00:00+00:00"},
                        {"server_received_at", nullptr}});
    }
    cloud.set_fault(kJournal, Fault::answer(200, page.dump()).only(3));
    auto outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "curseur de synchronisation immobile après une page pleine (|SYN-u0999)");
    EXPECT_EQ(journal_calls("GET"), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 1000);
}

TEST_F(SyncCycleTest, ExactlyAFullPageEndsOnAnEmptyPage) {
    add_remote(1000);
    SyncCycleReport report;
    ASSERT_TRUE(cycle(&report));
    EXPECT_EQ(report.pages, 1u);
    EXPECT_EQ(journal_calls("GET"), 2u);
}

TEST_F(SyncCycleTest, FailedPushEndsTheCycleBeforeThePull) {
    add_pending(2);
    cloud.set_fault(kJournal, Fault::answer(409, "doublon").only(1));
    auto outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "push : 409 Conflict doublon");
    EXPECT_EQ(journal_calls("GET"), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_heartbeat"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 2);
}

TEST_F(SyncCycleTest, RelayMarksOnlyThePushedIdsItAccepted) {
    FakeCloud relay;  // stands in for another server in web mode
    RelayEnv env(relay.url() + "/");
    add_pending(1001);  // one more than a push carries
    std::vector<std::string> ids;
    {
        auto lease = pool->acquire_connection();
        auto listed = sync::list_pending_sync_ops(*lease, "C1", 2000);
        ASSERT_TRUE(listed);
        for (const auto& op : *listed) ids.push_back(op.id);
    }
    // Accepts the first record, a record it was not sent and a number;
    // refuses the second (no reason) and says nothing of the rest.
    relay.set_fault("/api/sante", Fault::answer(200, R"({"ok":true,"projet_cloud":"127"})"));
    relay.set_fault("/api/sync/push",
                    Fault::answer(200, nlohmann::json{{"accepted", {ids[0], ids[1000], 7}},
                                                      {"rejected", {{{"id", ids[1]}}, {{"reason", "x"}}}}}
                                           .dump()));
    LogCapture logs;
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(report.rejected, 1u);

    auto push = relay.calls_to("/api/sync/push");
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(push[0].header("authorization"), "Bearer " + token);
    EXPECT_FALSE(push[0].header("apikey"));
    EXPECT_EQ(nlohmann::json::parse(push[0].body)["ops"].size(), 1000u);
    EXPECT_EQ(relay.count("/api/sante"), 1u);

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NOT NULL"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL AND id='" + ids[1000] + "'"), 1);
    EXPECT_EQ(scalar("SELECT attempts FROM sync_rejected_ops WHERE op_id='" + ids[1] + "'"), 1);
    EXPECT_EQ(logs.with("[synchro] 1 opération(s) REFUSÉE(S)").size(), 1u);
    // The pull still goes to the cloud with the public key and the token.
    auto pulls = cloud.calls_to(kJournal);
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls[0].header("apikey"), std::string(FakeCloud::kAnonKey));

    // The check ran once: the next push goes straight to the relay.
    ASSERT_TRUE(cycle());
    EXPECT_EQ(relay.count("/api/sante"), 1u);
    EXPECT_EQ(relay.count("/api/sync/push"), 2u);
}

TEST_F(SyncCycleTest, RelayOfAnotherProjectSuspendsPushesUntilRestart) {
    FakeCloud relay;
    RelayEnv env(relay.url() + "/");
    relay.set_fault("/api/sante", Fault::answer(200, R"({"projet_cloud":"wxyz"})"));
    add_pending(1);
    LogCapture logs;
    const std::string text =
        "SPLIT-BRAIN : ce poste est configuré sur le projet cloud « 127 », mais le relais " + relay.url() +
        "/ écrit dans « wxyz ». Synchronisation SUSPENDUE — les données partiraient dans une base que ce "
        "commerce ne lit pas. Vérifiez SUPABASE_URL du serveur et de l'installeur.";
    for (int i = 0; i < 2; ++i) {
        auto outcome = cycle();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), text);
    }
    EXPECT_EQ(logs.with("[synchro] SPLIT-BRAIN").size(), 1u);
    EXPECT_EQ(relay.count("/api/sante"), 1u);
    EXPECT_EQ(relay.count("/api/sync/push"), 0u);
    EXPECT_EQ(journal_calls("GET"), 0u);

    // A copy of the client shares the verdict; nothing pending does not push.
    CloudClient copy = client;
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(db::execute(*lease, "UPDATE sync_operations SET synced_at='x'"));
    }
    ASSERT_TRUE(run_sync_cycle(*pool, copy, "C1", token));
}

TEST_F(SyncCycleTest, SilentRelayIsCheckedAgainAtTheNextPush) {
    FakeCloud relay;
    RelayEnv env(relay.url());
    add_pending(1);
    relay.set_fault("/api/sante", Fault::dropped().only(1));
    relay.set_fault("/api/sync/push", Fault::dropped().only(1));
    auto outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("push via relais : ")) << outcome.error();
    EXPECT_EQ(client.read_relay_check().kind, RelayCheck::Kind::Unchecked);

    relay.set_fault("/api/sante", Fault::answer(200, R"({"projet_cloud":"autre"})"));
    outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("SPLIT-BRAIN")) << outcome.error();
    EXPECT_EQ(relay.count("/api/sante"), 2u);
}

TEST_F(SyncCycleTest, RelayAnswersThatCannotBeRead) {
    FakeCloud relay;
    RelayEnv env(relay.url());
    relay.set_fault("/api/sante", Fault::answer(200, "pas du json"));  // passes the check
    add_pending(1);
    struct Case {
        const char* name;
        Fault fault;
        std::string starts;
    } cases[] = {
        {"not JSON", Fault::broken(), "push relais : réponse illisible : "},
        {"no list", Fault::answer(200, R"({"ok":true})"),
         "push relais : réponse 200 sans accepted/rejected (serveur cloud v3 requis)"},
        {"refused", Fault::answer(401, "jeton"), "push relais : 401 Unauthorized jeton"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.set_fault("/api/sync/push", c.fault);
        auto outcome = cycle();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.starts)) << outcome.error();
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 1);
}

// For every n, the n-th cloud call of a cycle fails; after the faults stop
// every record is in the cloud once, applied once, and the cursor never
// moved back.
TEST_F(SyncCycleTest, FailMatrixOverOneCycle) {
    client = testing::client_for(cloud, false,
                                 CloudTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(4000)});
    struct Kind {
        const char* name;
        Fault fault;
    } kinds[] = {
        {"error", Fault::answer(500, "panne")},
        {"refusal", Fault::answer(401, R"({"message":"JWT expired"})")},
        {"dropped", Fault::dropped()},
        {"time-out", Fault::delayed(std::chrono::milliseconds(4500))},
    };
    std::string last_cursor = cursor();
    for (auto& kind : kinds) {
        // A clean cycle here makes 4 calls: the push, the count of the
        // look-back's window, a full page and a page of one.
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n));
            // The earlier steps' records fall out of the pull's look-back, so
            // that a clean cycle pulls this step's records only.
            cloud.advance_clock(std::chrono::minutes(3));
            add_pending(2);
            add_remote(999);
            Fault f = kind.fault;
            cloud.set_fault(kJournal, f.skip(n).only(1));
            auto failed = cycle();
            // The HTTP client sends a request again, once, when a reused
            // connection closes without an answer. A server error on the
            // full page is asked again with fewer records in the same cycle.
            const bool asked_smaller = kind.fault.status && *kind.fault.status >= 500 && n == 2;
            if (!kind.fault.drop) {
                EXPECT_EQ(static_cast<bool>(failed), asked_smaller) << (failed ? "" : failed.error());
            }
            EXPECT_TRUE(not_before(cursor(), last_cursor));
            last_cursor = cursor();
            cloud.clear_faults();
            // A delayed answer may still land after the client gave up.
            std::this_thread::sleep_for(kind.fault.delay);
            // The clean cycles keep the client's usual time limits: the short
            // ones are for the faults, not for a page taking long on a busy
            // machine.
            for (int i = 0; i < 2; ++i) {
                auto again = run_sync_cycle(*pool, testing::client_for(cloud), "C1", token);
                ASSERT_TRUE(again) << again.error();
                EXPECT_TRUE(not_before(cursor(), last_cursor));
                last_cursor = cursor();
            }
        }
    }
    expect_cloud_journal_unique();
    const int64_t journal = static_cast<int64_t>(cloud.rows("sync_operations").size());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 0);
    EXPECT_EQ(journal, scalar("SELECT COUNT(*) FROM sync_operations") + remote_count);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), journal);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories"), journal);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
}

// Pages the cycle must not apply: each fails the cycle, leaves the cursor
// where it was, and the next cycle goes on from it.
TEST_F(SyncCycleTest, BadJournalPagesFailCleanly) {
    add_remote(3);
    ASSERT_TRUE(cycle());
    const std::string sound = cursor();
    auto row = [](const std::string& id, const std::string& commerce, const std::string& at) {
        return nlohmann::json{{"id", id},
                              {"commerce_id", commerce},
                              {"entity_type", "category"},
                              {"entity_id", "CAT-" + id},
                              {"operation", "insert"},
                              {"payload", category_payload("CAT-" + id)},
                              {"origin_device", nullptr},
                              {"created_at", at},
                              {"server_received_at", at}};
    };
    const std::string later = "2200-01-01T00:00:00.000001+00:00";
    const std::string earlier = "2000-01-01T00:00:00+00:00";
    struct Case {
        const char* name;
        std::string body;
        std::string starts;
    } cases[] = {
        {"not JSON", "[{\"id\": [tronqué", "journal illisible : "},
        {"object", R"({"rows":[]})", "journal illisible : "},
        {"another commerce", nlohmann::json::array({row("SYN-x1", "C2", later)}).dump(),
         "journal illisible : l'enregistrement SYN-x1 appartient à un autre commerce (C2)"},
        {"out of order",
         nlohmann::json::array({row("SYN-x2", "C1", later), row("SYN-x1", "C1", "2199-01-01T00:00:00Z")}).dump(),
         "journal illisible : enregistrement SYN-x1 hors d'ordre"},
        {"before the cursor", nlohmann::json::array({row("SYN-x3", "C1", earlier)}).dump(),
         "journal illisible : enregistrement SYN-x3 hors d'ordre"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The look-back's ids come first and are sound; the page after the
        // cursor is not.
        cloud.set_fault(kJournal, Fault::answer(200, c.body).skip(1).only(1));
        auto outcome = cycle();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.starts)) << outcome.error();
        EXPECT_EQ(cursor(), sound);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id LIKE 'CAT-SYN%'"), 0);
    }
    // A record with a huge payload (3 MB) goes through like any other.
    {
        std::vector<PendingOp> big{PendingOp{"SYN-big", "C1", "category", "CAT-big", "insert",
                                             category_payload("CAT-big", std::string(3'000'000, 'x')),
                                             std::nullopt, now_rfc3339()}};
        ASSERT_TRUE(upsert_sync_operations(service, big, ""));
    }
    add_remote(2);
    auto outcome = cycle();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(not_before(cursor(), sound));
    EXPECT_EQ(scalar("SELECT length(name) FROM categories WHERE id='CAT-big'"), 3'000'000);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 6);
}

TEST_F(SyncCycleTest, CursorWriteIsBoundedAndNeverMovesBack) {
    add_remote(1000);
    // Temporary triggers belong to one connection: every slot gets them.
    {
        auto all = pool->lock_all_slots();
        for (auto& lease : all) {
            (void)lease->exec("CREATE TEMP TRIGGER IF NOT EXISTS no_cursor BEFORE INSERT ON web_cursor "
                              "BEGIN SELECT RAISE(ABORT, 'curseur bloqué'); END");
            (void)lease->exec("CREATE TEMP TRIGGER IF NOT EXISTS no_cursor_update BEFORE UPDATE ON web_cursor "
                              "BEGIN SELECT RAISE(ABORT, 'curseur bloqué'); END");
        }
    }
    auto outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("curseur de synchronisation non enregistré : ")) << outcome.error();
    EXPECT_EQ(journal_calls("GET"), 1u);  // not the same full page again and again
    EXPECT_EQ(cursor(), std::string(sync::kJournalStart));
    {
        auto all = pool->lock_all_slots();
        for (auto& lease : all) {
            (void)lease->exec("DROP TRIGGER IF EXISTS temp.no_cursor");
            (void)lease->exec("DROP TRIGGER IF EXISTS temp.no_cursor_update");
        }
    }
    ASSERT_TRUE(cycle());
    const std::string ahead = cursor();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 1000);

    // An older position (a slower runner's page) never replaces it.
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(sync::advance_pull_cursor(*lease, "C1", "2000-01-01T00:00:00+00:00|SYN-a"));
        ASSERT_TRUE(sync::advance_pull_cursor(*lease, "C1", ahead.substr(0, ahead.find('|')) + "|SYN-0"));
    }
    EXPECT_EQ(cursor(), ahead);
}

TEST_F(SyncCycleTest, ListingFailureFailsTheCycleWithALogLine) {
    {
        auto all = pool->lock_all_slots();
        ASSERT_TRUE(all[0]->exec("ALTER TABLE sync_operations RENAME TO sync_operations_away"));
    }
    LogCapture logs;
    auto outcome = cycle();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("lecture des opérations en attente : ")) << outcome.error();
    EXPECT_EQ(logs.with("[synchro] C1 : lecture des opérations en attente").size(), 1u);
    EXPECT_EQ(cloud.calls().size(), 0u);
}

TEST_F(SyncCycleTest, OneCycleAtATimePerCommerce) {
    add_remote(5);
    cloud.set_fault(kJournal, Fault::delayed(std::chrono::milliseconds(300)).only(1));
    SyncCycleReport a, b;
    std::atomic<bool> ok_a{false}, ok_b{false};
    std::thread first([&] { ok_a = cycle(&a).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread second([&] { ok_b = cycle(&b).has_value(); });
    first.join();
    second.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    EXPECT_FALSE(a.waited);
    EXPECT_TRUE(b.waited);
    // The second cycle started after the first stored its cursor: its
    // look-back counts the two minutes before that cursor (all known here),
    // its pull starts at the cursor, not at the journal's start, and it
    // applies nothing again.
    EXPECT_EQ(a.pulled, 5u);
    EXPECT_EQ(b.pulled, 0u);
    auto gets = cloud.calls_to(kJournal);
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_NE(gets[0].query.find("server_received_at=gt.1970-01-01"), std::string::npos) << gets[0].query;
    EXPECT_EQ(gets[1].method, "HEAD");
    for (size_t i = 1; i < gets.size(); ++i)
        EXPECT_EQ(gets[i].query.find("1970-01-01"), std::string::npos) << gets[i].query;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_ops"), 5);
}

// A starter that does not wait for its turn (a request's thread) does not
// start while a cycle of the commerce runs or waits: it ends at once, calls
// nothing, and the running cycle does the work. Once the turn is free, it
// runs.
TEST_F(SyncCycleTest, AStarterThatDoesNotWaitSkipsWhileTheCommerceHasACycle) {
    add_remote(5);
    cloud.set_fault(kJournal, Fault::delayed(std::chrono::milliseconds(600)).only(1));
    SyncCycleOptions no_wait;
    no_wait.wait_for_turn = false;
    SyncCycleReport running, waiting, skipped, later;
    std::thread first([&] { EXPECT_TRUE(cycle(&running)); });
    ASSERT_TRUE(testing::eventually([&] { return journal_calls("GET") > 0; }));
    std::thread second([&] { EXPECT_TRUE(cycle(&waiting)); });
    const size_t calls_before = cloud.calls().size();
    auto outcome = run_sync_cycle(*pool, client, "C1", token, no_wait, &skipped);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kSyncBusyText);
    EXPECT_TRUE(skipped.busy);
    EXPECT_EQ(cloud.calls().size(), calls_before);
    first.join();
    second.join();
    EXPECT_EQ(running.pulled, 5u);
    EXPECT_TRUE(waiting.waited);

    add_remote(2);
    outcome = run_sync_cycle(*pool, client, "C1", token, no_wait, &later);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(later.busy);
    EXPECT_EQ(later.pulled, 2u);
}

// What the look-back remembers of the records it has seen belongs to the
// file it saw them in. A restored file whose cursor is the very one remembered
// but which lacks a record of the window (here R1, deleted from the copy) gets
// the window's ids asked for, and R1 back, although the cloud's count of the
// window matches the memory of the replaced file. (The restoring caller's
// commerce is not in the file, so the swap writes no audit row to push.)
TEST_F(SyncCycleTest, ASwapForgetsTheLookBacksMemory) {
    add_remote(3);  // R0, R1, R2
    ASSERT_TRUE(cycle());
    const std::string before = cursor();
    const std::string copy = restore_scratch_path(db.path());
    {
        auto lease = pool->acquire_connection();
        ASSERT_TRUE(copy_database_into(*lease, copy));
    }
    {
        auto conn = open_pooled_connection(copy).value();
        ASSERT_TRUE(conn->exec("DELETE FROM categories WHERE id='CAT-R1'; "
                               "DELETE FROM sync_applied_ops WHERE id='SYN-r00000002';"));
    }
    {
        FileGate::SwapHold hold = pool->gate().enter_swap();
        auto swapped = swap_database(hold, *pool, db.path(), copy,
                                     MemberContext{"USR-O", "MBR-O", "C0", "Propriétaire", "Awa", "Ailleurs"});
        ASSERT_TRUE(swapped) << swapped.error().message;
    }
    ASSERT_EQ(cursor(), before);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id='CAT-R1'"), 0);

    cloud.clear_calls();
    SyncCycleReport report;
    auto outcome = cycle(&report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(journal_calls("HEAD"), 1u);
    EXPECT_EQ(report.caught_up, 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE id='CAT-R1'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories WHERE commerce_id='C1'"), 3);
    EXPECT_EQ(cursor(), before);
}

}  // namespace

namespace {

// A file upgraded from a version that kept no stamp of the records it had
// applied: it applied another device's count of 30; the journal holds that
// count and a sale written elsewhere before it.
void upgraded_file_beside_its_journal(DbPool& pool, const CloudClient& service) {
    {
        auto lease = pool.acquire_connection();
        ASSERT_TRUE(db::execute(*lease,
                                "INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price, "
                                "created_at, updated_at) VALUES ('P-1', 'C1', 'RIZ', 'Riz', 'kg', 30, 50, 100, "
                                "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
        ASSERT_TRUE(db::execute(*lease, "INSERT INTO sync_applied_ops (id, commerce_id, applied_at) VALUES "
                                        "('SYN-count', 'C1', ?1)",
                                now_rfc3339()));
        ASSERT_TRUE(db::execute(*lease, "INSERT INTO applied_writes_to_read (commerce_id) VALUES ('C1')"));
    }
    const std::vector<PendingOp> journal = {
        PendingOp{"SYN-count", "C1", "stock_set", "P-1", "set", R"({"id":"P-1","stock":30,"variants":[]})",
                  std::string("dev-b"), "2026-12-01T10:00:00+00:00"},
        PendingOp{"SYN-sale", "C1", "stock_adjustment", "ADJ-1", "insert",
                  R"({"stock_movements":[{"id":"MV-1","product_id":"P-1","qty_delta":-1,"kind":"sale"}]})",
                  std::string("dev-c"), "2026-12-01T09:00:00+00:00"}};
    ASSERT_TRUE(upsert_sync_operations(service, journal, ""));
}

bool reads_outright_writes(const testing::RecordedCall& c) {
    return c.method == "GET" && c.query.find("entity_type") != std::string::npos;
}

}  // namespace

// A file from a version that kept no stamp of the records it applied: it had
// applied another device's count of 30, and the journal also holds a sale
// written elsewhere before that count. The journal's records that write a
// value outright are read once, before anything is pulled: the sale is in the
// count, so the stock stays 30 as on every other installation. A read that
// fails pulls nothing and is made again at the next cycle.
TEST_F(SyncCycleTest, AnUpgradedFileReadsOnceTheCountsItHadApplied) {
    upgraded_file_beside_its_journal(*pool, service);
    cloud.set_fault(kJournal, Fault::answer(401, R"({"message":"JWT expired"})").only(1).when(reads_outright_writes));
    EXPECT_FALSE(cycle());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_writes_to_read"), 1);

    ASSERT_TRUE(cycle());
    EXPECT_EQ(scalar("SELECT stock FROM products WHERE id='P-1'"), 30);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE id='MV-1'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_counts WHERE product_id='P-1' AND record_id='SYN-count'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_writes_to_read"), 0);

    cloud.clear_calls();
    ASSERT_TRUE(cycle());
    size_t reads = 0;
    for (const auto& c : cloud.calls_to(kJournal)) reads += reads_outright_writes(c);
    EXPECT_EQ(reads, 0u);
}

// A journal that keeps refusing that read does not hold the commerce's pulls
// for good: after a few failed cycles the pull goes on, and the read is asked
// again at each cycle until it passes.
TEST_F(SyncCycleTest, AJournalThatKeepsRefusingTheUpgradesReadDoesNotHoldThePulls) {
    upgraded_file_beside_its_journal(*pool, service);
    cloud.set_fault(kJournal, Fault::answer(400, R"({"message":"filtre refusé"})").when(reads_outright_writes));
    EXPECT_FALSE(cycle());
    EXPECT_FALSE(cycle());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
    EXPECT_TRUE(cycle());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE id='MV-1'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_writes_to_read"), 1);

    cloud.clear_calls();
    EXPECT_TRUE(cycle());
    size_t reads = 0;
    for (const auto& c : cloud.calls_to(kJournal)) reads += reads_outright_writes(c);
    EXPECT_EQ(reads, 1u);
}

// A page that the cloud failed once keeps later pages under its size for a
// while, then the pages grow back to a full page: a passing failure of the
// cloud must not keep a commerce's pulls small for good.
TEST(PullPacerTest, PagesGrowBackAfterAFailureThatPassed) {
    PullPacer pacer;
    ASSERT_EQ(pacer.records(), kSyncPageSize);
    ASSERT_TRUE(pacer.after_failure());
    EXPECT_EQ(pacer.records(), kSyncPageSize / 4);
    constexpr size_t kRecordBytes = 200;
    pacer.after_page(pacer.records(), pacer.records() * kRecordBytes);
    EXPECT_LT(pacer.records(), kSyncPageSize);
    for (int i = 0; i < 40; ++i) pacer.after_page(pacer.records(), pacer.records() * kRecordBytes);
    EXPECT_EQ(pacer.records(), kSyncPageSize);
}

}  // namespace tarveno

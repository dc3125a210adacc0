// The conflict, sync diagnostics and sync push routes through signed-in
// members of a local commerce; the push goes to the fake cloud.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cloud/apply_batch.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::http_request;
using testing::post_json;
using Json = nlohmann::json;

// Fixture of one server per test. The header lists stay empty until start() has run, so a test
// calls start() before it sends a request or reads the tables. The fake cloud is a member, so a
// test can look at the rows a push left there after the server has answered.
class SyncRoutes : public testing::RouteTest {
  protected:
    // Seeds the database, then starts the server, then signs in, because the sessions need both a
    // running server and the accounts inserted here. It returns void because ASSERT_TRUE leaves
    // the function with a plain return.
    void start(bool with_cloud) {
        create_database();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        testing::add_commerce(*conn, "COM-2", "Autre");
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_account(*conn, "USR-V", "Victor", "123456");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
        // One conflict belongs to COM-1 and the other to COM-2, so a query that forgets the
        // commerce shows up as an extra row or a wrongful acknowledgement. The doubled quote in
        // the last text is SQL's escape for a single one.
        ASSERT_TRUE(conn->exec(
            "UPDATE sync_state SET device_id='0123456789abcdef0123456789abcdef';"
            "INSERT INTO sync_conflicts (id, commerce_id, kind, ref_id, detail, created_at) VALUES "
            "('CFL-return-SYN-1','COM-1','return','V1','Retour au-delà du vendu','2026-03-01 10:00:00'),"
            "('CFL-x-SYN-2','COM-2','return','V2','autre commerce','2026-03-01 10:00:00');"
            "INSERT INTO sync_unknown_ops (id, commerce_id, entity_type, operation, created_at, attempts, last_error) "
            "VALUES ('SYN-9','COM-1','sale','update','2026-03-01',3,'type d''opération inconnu de cette version');"));
        testing::TestServerOptions options;
        options.db_path = path;
        // With false the options keep no cloud client, which is the state that
        // PushWithoutServiceKeyIsUnavailable relies on.
        if (with_cloud) options.cloud_client = std::make_shared<CloudClient>(testing::client_for(cloud, true));
        start_server(std::move(options));
        // Both users belong to COM-1 and differ by role, so a 403 for the seller next to a 200 for
        // the owner comes from the role and not from the commerce.
        owner = sign_in("USR-O", "12345678");
        seller = sign_in("USR-V", "123456");
    }

    testing::FakeCloud cloud;
    testing::HeaderList owner, seller;
};

TEST_F(SyncRoutes, ConflictsAreListedAndAcknowledgedWithANote) {
    start(false);
    auto list = http_request(server->port(), "GET", "/api/conflits", owner);
    ASSERT_EQ(list.status, 200) << list.body;
    // The body is compared as text, so the key order counts too. The conflict of COM-2 is in the
    // same table and must not appear.
    EXPECT_EQ(list.body,
              R"({"conflits":[{"created_at":"2026-03-01 10:00:00","detail":"Retour au-delà du vendu","id":"CFL-return-SYN-1","kind":"return","ref_id":"V1"}]})");
    EXPECT_EQ(http_request(server->port(), "GET", "/api/conflits", seller).status, 403);

    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string answer;
    };
    // The cases run in order on one database and depend on each other. The blank note must leave
    // the conflict open, or the third case would get 404 instead of 200; the third case then
    // resolves it, which is why the same path gives 404 in the fourth.
    const std::vector<Case> cases = {
        {"blank note", "/api/conflits/CFL-return-SYN-1/resoudre", R"({"note":"  "})", 400,
         "Décrivez la correction effectuée avant d'acquitter ce conflit."},
        {"another commerce's conflict", "/api/conflits/CFL-x-SYN-2/resoudre", R"({"note":"vu"})", 404,
         "Conflit introuvable ou déjà résolu."},
        {"acknowledged", "/api/conflits/CFL-return-SYN-1/resoudre", R"({"note":" remboursé "})", 200,
         R"({"ok":true})"},
        {"already resolved", "/api/conflits/CFL-return-SYN-1/resoudre", R"({"note":"encore"})", 404,
         "Conflit introuvable ou déjà résolu."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post_json(server->port(), c.path, c.body, owner);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // The note was sent as " remboursé " and is stored without its outer spaces. In SQL, joining
    // with NULL gives NULL, so a column left unset would break the whole comparison and not just
    // its part.
    EXPECT_EQ(text("SELECT status || '|' || resolved_by || '|' || resolution_note FROM sync_conflicts "
                   "WHERE id='CFL-return-SYN-1'"),
              "resolved|USR-O|remboursé");
    // Acknowledging a conflict is itself a change to synchronize, so it leaves an operation of its
    // own.
    EXPECT_EQ(text("SELECT operation FROM sync_operations WHERE entity_type='sync_conflict'"), "resolve");
    // The audit line quotes the trimmed note, the same text as the stored one.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='conflict_resolve'"),
              "Conflit de synchro CFL-return-SYN-1 acquitté : remboursé");
}

TEST_F(SyncRoutes, DiagnosticsListTheQuarantineOfTheCallersCommerce) {
    start(false);
    auto r = http_request(server->port(), "GET", "/api/sync/diagnostics", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json a = Json::parse(r.body);
    // The one quarantined record is the row SYN-9 from start(), and its three attempts must come
    // back as seeded.
    EXPECT_EQ(a["inconnus_total"], 1);
    EXPECT_EQ(a["inconnus"][0]["id"], "SYN-9");
    EXPECT_EQ(a["inconnus"][0]["attempts"], 3);
    // Nothing was seeded for rejected records or failed audits, so these totals must be present
    // and zero; a missing key would read as null and fail.
    EXPECT_EQ(a["rejets_total"], 0);
    EXPECT_EQ(a["audit_echecs_total"], 0);
    // Just the type is checked here, so the test does not depend on how many orphans the seeded
    // rows make.
    EXPECT_TRUE(a["orphelins"].is_number_integer());
    EXPECT_EQ(http_request(server->port(), "GET", "/api/sync/diagnostics", seller).status, 403);
}

TEST_F(SyncRoutes, PushWithoutServiceKeyIsUnavailable) {
    // The owner's session is valid and the list is empty, so neither the caller nor a record can
    // be the cause of the 503.
    start(false);
    auto r = post_json(server->port(), "/api/sync/push", R"({"ops":[]})", owner);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Relais de synchro cloud v3 non configuré (service_role absent).");
}

TEST_F(SyncRoutes, PushRefusesRecordsOfAnotherCommerceAndForwardsTheOthers) {
    start(true);
    // In nlohmann's brace syntax a list whose elements are all pairs starting with a string
    // becomes an object, and other lists become arrays; this gives an array of two objects under
    // "ops". The payload is JSON text inside a string, not a nested object.
    Json body = {{"ops",
                  {{{"id", "SYN-a"}, {"commerce_id", "COM-1"}, {"entity_type", "client"}, {"entity_id", "CL-1"},
                    {"operation", "insert"}, {"payload", R"({"id":"CL-1","name":"Awa"})"},
                    {"origin_device", "dev"}, {"created_at", "2026-03-05T10:00:00+00:00"}},
                   {{"id", "SYN-b"}, {"commerce_id", "COM-2"}, {"entity_type", "client"}, {"entity_id", "CL-2"},
                    {"operation", "insert"}, {"payload", nullptr}, {"origin_device", nullptr},
                    {"created_at", "2026-03-05T10:00:00+00:00"}}}}};
    auto r = post_json(server->port(), "/api/sync/push", body.dump(), owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // A refused record does not fail the request: the status stays 200 and the answer sorts the
    // ids into accepted and rejected, with a reason for each refusal.
    EXPECT_EQ(r.body, R"({"accepted":["SYN-a"],"rejected":[{"id":"SYN-b","reason":"op d'un autre commerce"}]})");
    // A fatal assertion, because the next line reads element 0. One row also shows that SYN-b was
    // not forwarded.
    ASSERT_EQ(cloud.rows("sync_operations").size(), 1u);
    EXPECT_EQ(Json::parse(cloud.rows("sync_operations")[0])["id"], "SYN-a");
}

// A record of the push body, with its payload as text (or none). Its entity
// id is the row that the payload names, as every capture writes it.
Json push_op(const std::string& id, const std::string& commerce, const std::string& type,
             const std::string& operation, const Json& payload = nullptr) {
    // Fallback for a record whose payload names no row: the delete B6 gets the entity id "B6-row".
    std::string row = id + "-row";
    // Settings are identified by their key and the other types by their id. B3 therefore gets the
    // entity id "ticket_pied", and B2 gets "P".
    const char* row_key = type == "setting" ? "key" : "id";
    if (payload.is_object() && payload.contains(row_key)) row = payload[row_key].get<std::string>();
    // Both branches of the payload are wrapped in Json so that the conditional has one type:
    // either null or the payload dumped to a string.
    return {{"id", id},
            {"commerce_id", commerce},
            {"entity_type", type},
            {"entity_id", row},
            {"operation", operation},
            {"payload", payload.is_null() ? Json(nullptr) : Json(payload.dump())},
            {"origin_device", "dev"},
            {"created_at", "2026-03-05T10:00:00+00:00"}};
}

TEST_F(SyncRoutes, PushBootstrapsTheFirstRecordsOfACommerceThatTheCloudSaysTheCallerOwns) {
    start(true);
    const std::string not_member = "Votre compte n'est pas rattaché à un membre actif de ce commerce.";
    // A cloud owner of a commerce that this relay does not hold yet.
    std::string founder = cloud.add_user("fonda@example.com", "secret-1");
    // The role is the exact text "owner"; the cases further down show that "Owner" and "admin" do
    // not open the bootstrap.
    cloud.add_member("COM-NEW", founder, "owner");
    // This caller has a token issued by the cloud and no account in the local database, unlike the
    // owner and seller of the fixture.
    testing::HeaderList bearer = {{"Authorization", "Bearer " + cloud.issue_access_token(founder)}};
    // B1 to B3 have the accepted shapes: the commerce itself, a product insert and a setting
    // upsert. B4 to B7 each leave them in one way: the key _cloud_state, a sale, a delete and an
    // audit line. B8 and B9 start as valid product inserts and are altered below.
    Json ops = Json::array({
        push_op("B1", "COM-NEW", "commerce", "insert", {{"id", "COM-NEW"}, {"name", "Nouveau"}}),
        push_op("B2", "COM-NEW", "product", "insert", {{"id", "P"}}),
        push_op("B3", "COM-NEW", "setting", "upsert", {{"key", "ticket_pied"}, {"value", "Merci"}}),
        push_op("B4", "COM-NEW", "setting", "upsert", {{"key", "_cloud_state"}}),
        push_op("B5", "COM-NEW", "sale", "insert", {{"id", "V"}}),
        push_op("B6", "COM-NEW", "product", "delete"),
        push_op("B7", "COM-NEW", "audit", "insert", {{"id", "AU"}, {"account_id", "x"}}),
        push_op("B8", "COM-NEW", "product", "insert", {{"id", "P2"}}),
        push_op("B9", "COM-NEW", "product", "insert", {{"id", "P3"}}),
    });
    // A payload that the appliers would not read, or that names another row
    // than its record, is refused in bootstrap mode too.
    ops[7]["payload"] = "\xEF\xBB\xBF" + ops[7]["payload"].get<std::string>();
    // Index 8 is B9. Its payload still says P3, so the record and its payload now name different
    // rows, and the refusal quotes both ids.
    ops[8]["entity_id"] = "P4";
    auto r = post_json(server->port(), "/api/sync/push", Json{{"ops", ops}}.dump(), bearer);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string bootstrap = "type d'opération non autorisé au premier envoi (bootstrap)";
    // The answer is parsed before the comparison, so the order of keys is free, but the order
    // within both arrays must follow the order sent. B8 starts with a byte order mark, which is
    // why its parse error points at column 1.
    Json expected = {{"accepted", {"B1", "B2", "B3"}},
                     {"rejected",
                      {{{"id", "B4"}, {"reason", bootstrap}},
                       {{"id", "B5"}, {"reason", bootstrap}},
                       {{"id", "B6"}, {"reason", bootstrap}},
                       {{"id", "B7"}, {"reason", bootstrap}},
                       {{"id", "B8"}, {"reason", "payload illisible : expected value at line 1 column 1"}},
                       {{"id", "B9"}, {"reason", "payload refusé : son id « P3 » n'est pas l'entité « P4 »"}}}}};
    EXPECT_EQ(Json::parse(r.body), expected);
    // Three rows for B1, B2 and B3: a bootstrap with refused records still forwards the good ones.
    ASSERT_EQ(cloud.rows("sync_operations").size(), 3u);
    // The relay writes nothing of its own: the commerce is still unknown here.
    EXPECT_EQ(text("SELECT COUNT(*) FROM commerces WHERE id='COM-NEW'"), "0");

    // Every step of the bootstrap must pass, else the caller's own refusal stands.
    std::string held = cloud.add_user("deja@example.com", "secret-2");
    // This user is an owner in the cloud, but the local database already holds COM-1 from start(),
    // so the bootstrap does not apply.
    cloud.add_member("COM-1", held, "owner");
    std::string cased = cloud.add_user("casse@example.com", "secret-3");
    cloud.add_member("COM-C", cased, "Owner");
    std::string admin = cloud.add_user("admin@example.com", "secret-4");
    cloud.add_member("COM-A", admin, "admin");
    auto as = [&](const std::string& user) {
        return testing::HeaderList{{"Authorization", "Bearer " + cloud.issue_access_token(user)}};
    };
    // A lone product insert with the shape of B2, which the bootstrap accepted above. A refusal
    // can then come only from the commerce or the caller, not from the record.
    auto one = [](const std::string& commerce) {
        return Json{{"ops", {push_op("X1", commerce, "product", "insert", {{"id", "P"}})}}}.dump();
    };
    struct Case {
        const char* name;
        testing::HeaderList headers;
        std::string body;
        int status;
        std::string answer;
    };
    // The first five cases get the same 403 text as an ordinary caller who is not a member, so the
    // answer does not tell which step failed. Without a token the answer is 401, whatever the body
    // holds.
    const std::vector<Case> cases = {
        {"no records", bearer, R"({"ops":[]})", 403, not_member},
        {"records of two commerces", bearer,
         Json{{"ops", {push_op("X1", "COM-NEW", "product", "insert"), push_op("X2", "COM-2", "product", "insert")}}}
             .dump(),
         403, not_member},
        {"commerce already held here", as(held), one("COM-1"), 403, not_member},
        {"role in another letter case", as(cased), one("COM-C"), 403, not_member},
        {"role other than owner", as(admin), one("COM-A"), 403, not_member},
        {"no token at all", {}, one("COM-NEW"), 401, "Jeton d'authentification manquant."},
    };
    // Removes the three rows forwarded above, so that the final check for an empty table speaks of
    // these refused pushes alone.
    cloud.clear_table("sync_operations");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post_json(server->port(), "/api/sync/push", c.body, c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_TRUE(cloud.rows("sync_operations").empty());
}

TEST_F(SyncRoutes, BlockingApplyMovesTheCursorOnlyAfterASuccessfulApply) {
    // No cloud is needed: the test calls the apply function directly on the server's own
    // connection pool.
    start(false);
    // The fields are, in order, id, commerce, entity type, entity id, operation, payload, origin
    // device and date. The origin device is left without a value.
    std::vector<sync::PendingOp> page = {{"SYN-c", "COM-1", "client", "CL-7", "insert",
                                          std::string(R"({"id":"CL-7","name":"Codou"})"), std::nullopt,
                                          "2026-03-05T10:00:00+00:00"}};
    auto& pool = *server->state().pool;
    ASSERT_TRUE(apply_batch_and_advance_cursor(pool, "COM-1", page, std::string("c-1")));
    EXPECT_EQ(text("SELECT cursor FROM web_cursor WHERE commerce_id='COM-1'"), "c-1");
    EXPECT_EQ(text("SELECT name FROM clients WHERE id='CL-7'"), "Codou");
    // Makes the next insert into the quarantine table fail. A trigger is stored in the database
    // file, so it also acts on the pool's connections, although it is created through the test's
    // own.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER no_quarantine BEFORE INSERT ON sync_unknown_ops "
                           "BEGIN SELECT RAISE(ABORT,'plein'); END;"));
    // A new id and an operation "upsert" on a client, which sends the record to the quarantine,
    // where the trigger aborts the insert.
    page[0].id = "SYN-d";
    page[0].operation = "upsert";
    auto failed = apply_batch_and_advance_cursor(pool, "COM-1", page, std::string("c-2"));
    EXPECT_FALSE(failed);
    // The cursor is still c-1 and not c-2, so the failed page is not skipped: a later read from
    // the stored cursor meets it again.
    EXPECT_EQ(text("SELECT cursor FROM web_cursor WHERE commerce_id='COM-1'"), "c-1");
}

}  // namespace
}  // namespace tarveno

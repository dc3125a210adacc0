// The cloud token of member operations, the retry pass of queued revocations,
// the connected-device and workstation routes, and the wall between two
// commerces of one server over every route of the members subsystem.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/commerce/refs.hpp"
#include "core/members/revocations.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/member_access.hpp"
#include "tests/server/routes/members_fixture.hpp"

namespace tarveno {
namespace {

using testing::Fault;
using testing::HeaderList;
using testing::HttpResponse;
using testing::is_internal_error;
using Json = nlohmann::json;

// Drives the members subsystem against a fake cloud, with two commerces, C1 and C2, on one server.
// The CloudToken tests call the token function and the retry pass directly, then look at the
// requests the fake received and at what is stored for C1. A refresh spends the stored refresh
// token and stores its successor, so the order of calls matters there. The DevicesAndPostes tests
// go through the HTTP routes as members named by a letter, and use SQL to prepare rows, to make a
// table fail or to see what a route has left.
class CloudToken : public testing::MembersRoutesTest {
  protected:
    std::optional<std::string> token(const HeaderList& headers) {
        Headers h;
        for (const auto& [name, value] : headers) h.add(name, value);
        return commerce_cloud_token(server->state(), h, "C1");
    }
    // Compared before and after a call, to tell a replaced refresh token from one left alone.
    std::optional<std::string> stored() {
        auto lease = server->state().pool->acquire_connection();
        return get_cloud_refresh_token(*lease, "C1");
    }
    std::string link_state() {
        auto lease = server->state().pool->acquire_connection();
        return get_cloud_state(*lease, "C1");
    }
};

TEST_F(CloudToken, BearerOutsideLocalModeElseTheStoredSession) {
    start(false);
    // Outside local mode the caller's token comes back as it is, unchecked.
    EXPECT_EQ(token({{"Authorization", "Bearer expired-token"}}), "expired-token");
    EXPECT_EQ(cloud.calls().size(), 0u);
    // Without one, and nothing stored: nothing, and no request.
    EXPECT_EQ(token({}), std::nullopt);
    EXPECT_EQ(cloud.calls().size(), 0u);

    std::string first = link_c1();
    auto access = token({});
    ASSERT_TRUE(access);
    EXPECT_EQ(cloud.count("/auth/v1/token"), 1u);
    // The rotated refresh token replaced the spent one, so the next refresh works.
    EXPECT_NE(stored(), first);
    // This call refreshes again and does not reuse the first access token, as the count of 2
    // shows. It would fail if the spent refresh token were still the stored one.
    EXPECT_TRUE(token({}));
    EXPECT_EQ(cloud.count("/auth/v1/token"), 2u);
}

TEST_F(CloudToken, LocalModeUsesTheStoredSessionAndFailuresChangeNothing) {
    start(true);
    link_c1();
    auto access = token({{"Authorization", "Bearer loc-O"}});
    ASSERT_TRUE(access);
    // In local mode the bearer is not handed back, unlike in the test above: the token comes from
    // a refresh of the stored session.
    EXPECT_NE(*access, "loc-O");
    auto refresh = cloud.calls_to("/auth/v1/token").back();
    // The caller's bearer is not passed on to the cloud; the refresh carries the apikey header and
    // no Authorization.
    EXPECT_EQ(refresh.header("authorization"), std::nullopt);
    EXPECT_EQ(refresh.header("apikey"), std::string(testing::FakeCloud::kAnonKey));

    // Taken after the refresh above, which has already replaced the stored token.
    std::string state = link_state();
    std::optional<std::string> kept = stored();
    std::vector<std::string> lines;
    // The sink writes to lines by reference, so it has to be taken off before lines goes out of
    // scope.
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    // Two kinds of failure follow: the cloud refuses the grant once, then no call gets an answer.
    // Both give no token, and neither may clear the stored one or change the link state, so that a
    // later call can try again.
    cloud.set_fault("/auth/v1/token", Fault::answer(401, R"({"error":"invalid_grant"})").only(1));
    EXPECT_EQ(token({}), std::nullopt);
    // (libcurl tries a dropped reused connection once more: drop every call.)
    cloud.set_fault("/auth/v1/token", Fault::dropped());
    EXPECT_EQ(token({}), std::nullopt);
    cloud.clear_faults();
    set_log_sink({});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(stored(), kept);
    EXPECT_EQ(link_state(), state);
}

TEST_F(CloudToken, OneRefreshAtATimePerCommerce) {
    start(true);
    link_c1();
    // The first refresh is held for 300 ms, which gives the other threads time to arrive while it
    // is running.
    cloud.set_fault("/auth/v1/token", Fault::delayed(std::chrono::milliseconds(300)).only(1));
    // Sized before the threads start, so each writes to its own element: the vector does not grow
    // and needs no lock. It is read only after the joins.
    std::vector<std::optional<std::string>> got(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = token({}); });
    for (auto& t : threads) t.join();
    // All six callers must get a token, yet the limit below is two refreshes, so at least four are
    // served by a refresh that another caller made.
    for (const auto& g : got) EXPECT_TRUE(g);
    // Each refresh spends the stored token: concurrent ones would have failed.
    EXPECT_LE(cloud.count("/auth/v1/token"), 2u);
    // One more refresh shows that the threads left a usable token in store.
    EXPECT_TRUE(token({}));
}

TEST_F(CloudToken, RetryPassConfirmsOrBumpsQueuedRevocations) {
    start(true);
    {
        // The block gives the connection back before the pass asks the same pool for its own.
        auto lease = server->state().pool->acquire_connection();
        members::queue_pending_revocation(*lease, "C1", "a@example.com", std::nullopt, "hors ligne");
        members::queue_pending_revocation(*lease, "C1", "b@example.com", std::nullopt, "hors ligne");
    }
    // The fake answers by address, 500 for b and 204 for a, so a single pass shows both outcomes.
    cloud.set_rpc("revoke_member_access", [](const std::string& body, const std::string&) {
        if (body.find("b@example.com") != std::string::npos) return std::pair<int, std::string>{500, "non"};
        return std::pair<int, std::string>{204, ""};
    });
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    std::string access = cloud.issue_access_token(cloud_user);
    auto confirmed = retry_pending_revocations(*server->state().pool, *server->state().cloud, "C1", access);
    set_log_sink({});
    ASSERT_TRUE(confirmed) << fmt_core_error(confirmed.error());
    EXPECT_EQ(*confirmed, 1u);
    // The row of a is gone. That of b stays, with its attempts at 2 and the cloud's status and
    // body as its last error.
    EXPECT_EQ(text("SELECT email || '|' || tentatives || '|' || derniere_erreur FROM revocations_en_attente"),
              "b@example.com|2|révocation : 500 Internal Server Error non");
    // The log has one line for the confirmed address and one for the total; the failure of b is
    // found in its row, not here.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[révocation] confirmée pour a@example.com (C1) — accès cloud coupé.",
                                        "[coquille-sync] C1 : 1 révocation(s) cloud enfin confirmée(s)."}));
}

// A queue that cannot be read is the pass's error, not an empty queue: the
// cloud is asked nothing and the caller learns why.
TEST_F(CloudToken, RetryPassFailsOnAnUnreadableQueue) {
    start(true);
    {
        auto lease = server->state().pool->acquire_connection();
        members::queue_pending_revocation(*lease, "C1", "a@example.com", std::nullopt, "hors ligne");
    }
    // With the column renamed, reading the queue fails although the table and its row are still
    // there.
    exec("ALTER TABLE revocations_en_attente RENAME COLUMN email TO email_gone");
    std::string access = cloud.issue_access_token(cloud_user);
    auto confirmed = retry_pending_revocations(*server->state().pool, *server->state().cloud, "C1", access);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().kind, ErrorKind::Database);
    EXPECT_EQ(cloud.count("/rest/v1/rpc/revoke_member_access"), 0u);
}

class DevicesAndPostes : public testing::MembersRoutesTest {
  protected:
    void SetUp() override {
        MembersRoutesTest::SetUp();
        start();
    }
    std::string device_id() {
        auto lease = server->state().pool->acquire_connection();
        return read_device_id(*lease).value();
    }
    // Inserts the row by SQL, so a device can exist in either commerce without having connected.
    // revoked may be null, and a std::string cannot be built from a null pointer, hence the
    // explicit choice of an empty optional, which is stored as NULL and means not revoked.
    void device(const std::string& commerce, const std::string& key, const char* revoked = nullptr) {
        auto lease = server->state().pool->acquire_connection();
        ASSERT_TRUE(db::execute(*lease,
                                "INSERT INTO device_presence (commerce_id, client_key, account_name, kind, "
                                "opened_at, last_seen_at, revoked_at) VALUES (?1, ?2, 'Nom V', 'web', "
                                "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ?3)",
                                commerce, key, revoked ? std::optional<std::string>(revoked) : std::nullopt));
    }
};

TEST_F(DevicesAndPostes, ConnectedDevices) {
    device("C1", "web:abc");
    device("C1", "web:def");
    device("C2", "web:zzz");
    // Blanks around the key are dropped. Leaving annuler out means revoke, whereas a null annuler
    // is refused in the cases below.
    HttpResponse r = post("/api/connexions/revoquer", R"({"client_key":"  web:abc "})", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"revoque":true})");
    r = get("/api/connexions", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body)["connexions"];
    // Two and not three, as web:zzz belongs to C2. Both rows have the same dates and web:abc was
    // inserted first, so it is the revocation that puts web:def ahead.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["client_key"], "web:def");  // allowed devices first
    EXPECT_EQ(list[0]["en_ligne"], false);
    EXPECT_EQ(list[1]["client_key"], "web:abc");
    EXPECT_EQ(list[1]["revoque"], true);
    EXPECT_EQ(r.body,
              R"({"connexions":[{"appareil":"","client_key":"web:def","depuis":"2026-01-01T00:00:00Z",)"
              R"("derniere_activite":"2026-01-01T00:00:00Z","en_ligne":false,"kind":"web","nom":"Nom V",)"
              R"("revoque":false},{"appareil":"","client_key":"web:abc","depuis":"2026-01-01T00:00:00Z",)"
              R"("derniere_activite":"2026-01-01T00:00:00Z","en_ligne":false,"kind":"web","nom":"Nom V",)"
              R"("revoque":true}]})");

    struct Case {
        const char* name;
        std::string body, who;
        int status;
        std::string answer;
    };
    // The cases run in order, and web:abc stays revoked until the last one lifts it.
    Case cases[] = {
        {"blank key", R"({"client_key":"  "})", "A", 400, "Appareil non précisé."},
        {"another commerce's key", R"({"client_key":"web:zzz"})", "A", 404, "Appareil introuvable."},
        {"null annuler", R"({"client_key":"web:abc","annuler":null})", "A", 422, ""},
        {"no permission", R"({"client_key":"web:abc"})", "V", 403,
         "Accès refusé : permission insuffisante pour cette ressource."},
        {"lifted", R"({"client_key":"web:abc","annuler":true})", "A", 200, R"({"ok":true,"revoque":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = post("/api/connexions/revoquer", c.body, as(c.who));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // The 404 above does not show by itself that the row of C2 was left alone, so the row is read.
    EXPECT_EQ(count("SELECT revoked_at IS NULL FROM device_presence WHERE client_key='web:zzz'"), 1);
    EXPECT_EQ(get("/api/connexions", as("V")).status, 403);
}

TEST_F(DevicesAndPostes, LeavingTakesOffOnlyAnAllowedDevice) {
    // The leave request has no body: the route works out the key itself, as dev: followed by the
    // id stored in the database.
    std::string shell = "dev:" + device_id();
    device("C1", shell, "2026-01-02T00:00:00Z");
    // A revoked device leaving keeps its row: it stays revoked.
    HttpResponse r = post("/api/connexions/quitter", "", as("V"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(count("SELECT revoked_at IS NOT NULL FROM device_presence WHERE client_key='" + shell + "'"),
              1);

    // With the revocation lifted, the same request deletes the row.
    exec("UPDATE device_presence SET revoked_at=NULL");
    r = post("/api/connexions/quitter", "", as("V"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_presence WHERE commerce_id='C1'"), 0);
    r = post("/api/connexions/quitter", "", as("V"));  // nothing left to delete
    EXPECT_EQ(r.body, R"({"ok":true})");
}

// The queued revocations or the device rows cannot be read or deleted: the
// routes answer with a support reference, never an empty list, a count of 0
// or a success.
TEST_F(DevicesAndPostes, UnreadableQueueAndDeviceRowsFailTheRoutes) {
    {
        auto lease = server->state().pool->acquire_connection();
        members::queue_pending_revocation(*lease, "C1", "x@example.com", std::nullopt, "hors ligne");
    }
    add_member("N", "Vendeur", "C1", std::nullopt);
    // The first route lists the queue and the second needs it while removing a member, so with the
    // table gone both have to report the failure.
    exec("ALTER TABLE revocations_en_attente RENAME TO revocations_gone");
    HttpResponse r = get("/api/membres/revocations-en-attente", as("A"));
    EXPECT_TRUE(is_internal_error(r)) << r.status << " " << r.body;
    r = post("/api/membres/MBR-N/supprimer", "", as("O"));
    EXPECT_TRUE(is_internal_error(r)) << r.status << " " << r.body;
    // Put back so that the next failure comes from the trigger alone.
    exec("ALTER TABLE revocations_gone RENAME TO revocations_en_attente");

    std::string shell = "dev:" + device_id();
    // The device must not be revoked: the row of a revoked one is kept, and a row trigger fires
    // only when a row is about to be deleted.
    device("C1", shell);
    exec("CREATE TRIGGER refuse_leave BEFORE DELETE ON device_presence BEGIN SELECT RAISE(ABORT, 'refus'); END");
    r = post("/api/connexions/quitter", "", as("V"));
    EXPECT_TRUE(is_internal_error(r)) << r.status << " " << r.body;
    exec("DROP TRIGGER refuse_leave");
    // The row is still there, so an answer of ok would have been untrue.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_presence WHERE client_key='" + shell + "'"), 1);
}

TEST_F(DevicesAndPostes, Workstations) {
    HttpResponse r = get("/api/postes", as("A"));
    EXPECT_EQ(r.body, R"({"postes":[]})");
    // Only the name is sent. The answer shows what the rest becomes: false for scanner and drawer,
    // null for type, system and printer.
    r = post("/api/postes", R"({"name":"  Caisse 1 "})", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json created = Json::parse(r.body);
    std::string id = created["id"];
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","name":"Caisse 1","poste_type":null,"os":null,"scanner":false,"printer":null,)"
                          R"("drawer":false,"status":"offline","last_seen_at":null})");
    r = post("/api/postes/" + id, R"({"name":"Caisse A","poste_type":"","scanner":true,"printer":"Epson"})",
             as("O"));
    ASSERT_EQ(r.status, 200) << r.body;
    // An empty type is kept as an empty string and does not become null.
    EXPECT_EQ(Json::parse(r.body)["poste_type"], "");
    EXPECT_EQ(Json::parse(r.body)["scanner"], true);
    r = get("/api/postes", as("A"));
    EXPECT_TRUE(r.body.starts_with(R"({"postes":[{"id":")" + id + R"(","name":"Caisse A",)")) << r.body;
    // One operation for the creation and one for the edit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='poste'"), 2);

    // This sale is the history that keeps the workstation from being deleted in the first case
    // below.
    exec(
        "INSERT INTO sales (id, commerce_id, ref, seller_id, poste_id) VALUES ('S1', 'C1', 'V1', 'USR-V', '" +
        id + "')");
    struct Case {
        const char* name;
        std::string method, target, body, who;
        int status;
        std::string answer;
    };
    // A missing name or a null scanner is answered with 422, while a blank name is well formed and
    // gets the 400 with its own message. Leaving scanner out was accepted above.
    Case cases[] = {
        {"named by a sale", "POST", "/api/postes/" + id + "/supprimer", "", "O", 400,
         "Ce poste a un historique (ventes ou caisses) et ne peut pas être supprimé."},
        {"blank name", "POST", "/api/postes/" + id, R"({"name":" "})", "O", 400,
         "Le nom du poste est requis."},
        {"no such workstation", "POST", "/api/postes/POS-none", R"({"name":"X"})", "O", 400,
         "Poste introuvable."},
        {"list without the permission", "GET", "/api/postes", "", "V", 403,
         "Permission « modifier_parametres » refusée pour le rôle « Vendeur »"},
        {"name missing", "POST", "/api/postes", R"({"os":"Linux"})", "O", 422, ""},
        {"null scanner", "POST", "/api/postes", R"({"name":"X","scanner":null})", "O", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = c.method == "GET" ? get(c.target, as(c.who)) : post(c.target, c.body, as(c.who));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // No sale names this workstation, so it can go; the one left is Caisse A, held by its sale.
    r = post("/api/postes", R"({"name":"Réserve"})", as("O"));
    std::string spare = Json::parse(r.body)["id"];
    r = post("/api/postes/" + spare + "/supprimer", "", as("O"));
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM postes"), 1);
}

// A member of the other commerce of the server reaches none of C1's members,
// overrides, devices, workstations or queued revocations, on every route.
TEST_F(DevicesAndPostes, AnotherCommercesMemberChangesNothingHere) {
    // The rows made here fill the tables that snapshot reads. group_concat over no rows gives
    // NULL, and one NULL part would turn the whole joined text into NULL.
    std::string poste = Json::parse(post("/api/postes", R"({"name":"Caisse"})", as("O")).body)["id"];
    device("C1", "web:abc");
    exec(
        "INSERT INTO membership_permissions (id, membership_id, permission, granted) "
        "VALUES ('PRM-1', 'MBR-V', 'voir_stock', 1)");
    {
        auto lease = server->state().pool->acquire_connection();
        members::queue_pending_revocation(*lease, "C1", "x@example.com", std::nullopt, "hors ligne");
    }
    // The PIN hashes come last, so that they can be cut off at the last bar. COALESCE keeps rows
    // with a NULL column in the lists, which group_concat would otherwise skip. Only web: devices
    // are taken, so a dev: row does not count.
    auto snapshot = [&] {
        return text(
            "SELECT (SELECT group_concat(id || role || mstatus || web_access, ',') FROM memberships WHERE "
            "commerce_id='C1') || '|' || (SELECT group_concat(permission || granted) FROM "
            "membership_permissions) "
            "|| '|' || (SELECT group_concat(client_key || COALESCE(revoked_at,'-')) FROM device_presence "
            "WHERE "
            "commerce_id='C1' AND client_key LIKE 'web:%') || '|' || (SELECT group_concat(name) FROM postes "
            "WHERE commerce_id='C1') || "
            "'|' || (SELECT group_concat(email) FROM revocations_en_attente) || '|' || "
            "(SELECT group_concat(COALESCE(pin_hash,'-')) FROM accounts)");
    };
    std::string before = snapshot();
    struct Case {
        std::string method, target, body;
        int status;
    };
    // The rows that expect 200 act on the caller's own commerce or account, such as the lists and
    // the creation of Le mien. The others name a member, device or workstation of C1, and are
    // refused with 500, 404 or 400 according to the route.
    const Case cases[] = {
        {"GET", "/api/membres", "", 200},
        {"POST", "/api/membres/MBR-V/role", R"({"role":"Caissier"})", 500},
        {"POST", "/api/membres/MBR-V/statut", R"({"mstatus":"Suspendu"})", 500},
        {"POST", "/api/membres/MBR-V/pin", R"({"pin":"123456"})", 500},
        {"GET", "/api/membres/MBR-V/permissions", "", 500},
        {"POST", "/api/membres/MBR-V/permissions", R"({"permission":"voir_stock","granted":false})", 500},
        {"POST", "/api/membres/MBR-V/supprimer", "", 500},
        {"POST", "/api/membres/MBR-V/acces-cloud", R"({"enabled":true})", 404},
        {"GET", "/api/membres/revocations-en-attente", "", 200},
        {"GET", "/api/connexions", "", 200},
        {"POST", "/api/connexions/revoquer", R"({"client_key":"web:abc"})", 404},
        {"POST", "/api/connexions/quitter", "", 200},
        {"GET", "/api/postes", "", 200},
        {"POST", "/api/postes/" + poste, R"({"name":"Volé"})", 400},
        {"POST", "/api/postes/" + poste + "/supprimer", "", 400},
        {"POST", "/api/postes", R"({"name":"Le mien"})", 200},
        {"POST", "/api/membres", R"({"name":"Mon vendeur","role":"Vendeur","password":"secret","phone":"7"})",
         200},
        {"POST", "/api/moi/pin", R"({"new_pin":"12345678"})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpResponse r = c.method == "GET" ? get(c.target, as("Z")) : post(c.target, c.body, as("Z"));
        EXPECT_EQ(r.status, c.status) << r.body;
        // Looked for in each answer, since a list with status 200 could still show rows of C1. The
        // caller's own workstation is called Le mien, and the word Caissier does not contain
        // Caisse, so neither would trip the last search.
        EXPECT_EQ(r.body.find("MBR-V"), std::string::npos);
        EXPECT_EQ(r.body.find("web:abc"), std::string::npos);
        EXPECT_EQ(r.body.find("x@example.com"), std::string::npos);
        EXPECT_EQ(r.body.find("Caisse"), std::string::npos);
    }
    // Only the caller's own PIN (in the accounts' list) moved.
    std::string after = snapshot();
    // The text before the last bar covers the members, permissions, devices, workstations and
    // queue, and must be identical.
    EXPECT_EQ(after.substr(0, after.rfind('|')), before.substr(0, before.rfind('|')));
    EXPECT_EQ(count("SELECT COUNT(*) FROM postes WHERE commerce_id='C2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE commerce_id='C2'"), 2);
    // The workstation that O created at the start leaves no audit line, so a line here would come
    // from one of the caller's requests.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE commerce_id='C1'"), 0);
}

}  // namespace
}  // namespace tarveno

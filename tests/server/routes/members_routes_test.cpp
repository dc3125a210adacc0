// The member routes on the real HTTP stack: the staff list, additions with
// their cloud invitation against the fake cloud, role and status changes,
// permission overrides, PIN codes with their session drops, removal with its
// revocation queue and the cloud-access switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/sync/outbox.hpp"
#include "server/cloud/apply_batch.hpp"
#include "server/cloud/link.hpp"
#include "server/routes/guards.hpp"
#include "tests/server/routes/members_fixture.hpp"
#include "tests/support/auth_fixture.hpp"

namespace tarveno {
namespace {

using testing::Fault;
using testing::HttpResponse;
using testing::is_internal_error;
using testing::post_json;
using Json = nlohmann::json;

// The server already runs in local mode when a test body begins. The helpers read the audit log
// and the session map behind the routes, so a test can check what a request really wrote or
// dropped, besides what it answered.
class MembersRoutes : public testing::MembersRoutesTest {
  protected:
    void SetUp() override {
        MembersRoutesTest::SetUp();
        start();
    }
    int64_t audit(const std::string& action) {
        return count("SELECT COUNT(*) FROM audit_log WHERE action='" + action + "'");
    }
    std::string last_detail(const std::string& action) {
        // Sorting on rowid finds the line inserted last even when several lines carry the same
        // time.
        return text("SELECT detail FROM audit_log WHERE action='" + action + "' ORDER BY rowid DESC LIMIT 1");
    }
    bool has_session(const std::string& token) {
        auto& map = *server->state().local_sessions;
        // The map is shared with the server's request threads, so it is read under its own mutex.
        std::lock_guard lock(map.lock);
        return map.entries.contains(token);
    }
};

TEST_F(MembersRoutes, ListAndAdditionWithoutInvitation) {
    HttpResponse r = get("/api/membres", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(
        R"([{"membership_id":"MBR-O","account_id":"USR-O","name":"Nom O","phone":null,"email":"awa@example.com",)"
        R"("role":"Propriétaire","mstatus":"Actif","joined_at":null,"web_access":false},)"))
        << r.body;
    // O, A and V. Z belongs to C2 and must not show up in the list of C1.
    EXPECT_EQ(Json::parse(r.body).size(), 3u);
    r = get("/api/membres", as("V"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »");

    // The blanks around the name are there on purpose: the answer must carry "Dora" without them.
    r = post("/api/membres", R"({"name":" Dora ","role":"Caissier","password":"secret","phone":"620"})",
             as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = Json::parse(r.body);
    // This answer has its keys in alphabetical order, while the list above begins with
    // membership_id. The ids and the time are generated, so the text is compared in pieces around
    // them.
    EXPECT_TRUE(r.body.starts_with(R"({"invite":false,"invite_message":null,"member":{"account_id":"USR-)"));
    EXPECT_NE(r.body.find(R"(,"email":null,"joined_at":")"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with(R"(","mstatus":"Actif","name":"Dora","phone":"620","role":"Caissier",)"
                                 R"("web_access":false}})"))
        << r.body;
    // An addition without "invite" stays local: it makes no cloud call, and it leaves no audit
    // line either.
    EXPECT_EQ(cloud.calls().size(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

    // The body is read before the caller: a missing password is refused first.
    r = post("/api/membres", R"({"name":"X","role":"Caissier"})", {});
    // The request carries no session at all, so a 422 here, and not an authentication refusal,
    // proves the order.
    EXPECT_EQ(r.status, 422) << r.body;
    // This body has its required fields, so it gets past the reading that gives 422; the empty
    // name is then refused by a rule of the route, with 400.
    r = post("/api/membres", R"({"name":"","role":"Caissier","password":"secret","phone":"1"})", as("A"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Le nom est requis.");
}

// Takes an addition with "invite" set through its four ends: blank e-mail, no cloud session, an
// error from the cloud, and success. A failed invitation never undoes the member; the reason goes
// into invite_message and web_access stays false.
TEST_F(MembersRoutes, InvitationOutcomes) {
    // The e-mail is passed as raw JSON with its quotes, so that blanks inside it reach the route
    // unchanged. The number goes into the phone as well, because a phone already in use would be
    // refused.
    auto add = [&](const std::string& n, const std::string& email) {
        return post("/api/membres",
                    R"({"name":"M)" + n + R"(","role":"Caissier","password":"secret","phone":"6)" + n +
                        R"(","email":)" + email + R"(,"invite":true})",
                    as("O"));
    };
    auto message = [](const HttpResponse& r) { return Json::parse(r.body)["invite_message"]; };

    HttpResponse r = add("1", R"("   ")");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(message(r), "Membre créé, mais invitation impossible sans e-mail.");

    r = add("2", R"("m2@example.com")");  // no stored cloud session
    EXPECT_EQ(message(r),
              "Membre créé, mais invitation cloud impossible (hors-ligne ou non connecté au cloud).");
    EXPECT_EQ(cloud.calls().size(), 0u);

    link_c1();
    // The fault covers the invitations path alone, so the message can be compared with the exact
    // status and body of that call.
    cloud.set_fault("/rest/v1/invitations", Fault::answer(500, R"({"message":"boom"})"));
    r = add("3", R"(" m3@example.com ")");
    EXPECT_EQ(
        message(r),
        R"(Membre créé, mais invitation cloud échouée : invitation : 500 Internal Server Error {"message":"boom"})");
    EXPECT_FALSE(Json::parse(r.body)["member"]["web_access"].get<bool>());
    cloud.clear_faults();

    // A revocation queued for the e-mail is dropped by the accepted invitation.
    exec(
        "INSERT INTO revocations_en_attente (id, commerce_id, email, created_at, tentatives) "
        "VALUES ('REV-C1-m4@example.com', 'C1', 'M4@example.com', '2026-01-01T00:00:00Z', 3)");
    // The blanks around the address are trimmed before it is used: the queued entry, stored
    // without them, is found, and the cloud row further down holds the bare address.
    r = add("4", R"(" M4@example.com ")");
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["invite"], true);
    EXPECT_EQ(body["invite_message"], nullptr);
    EXPECT_EQ(body["member"]["web_access"], true);
    std::string id = body["member"]["membership_id"];
    EXPECT_EQ(count("SELECT web_access FROM memberships WHERE id='" + id + "'"), 1);
    // One line and not four: the three invitations that did not go out left web_access alone and
    // wrote nothing about it.
    EXPECT_EQ(audit("web_access"), 1);
    EXPECT_EQ(last_detail("web_access"), "Accès web activé (invitation) pour M4");
    EXPECT_EQ(count("SELECT COUNT(*) FROM revocations_en_attente"), 0);
    auto invitations = cloud.rows("invitations");
    ASSERT_EQ(invitations.size(), 1u);
    EXPECT_EQ(Json::parse(invitations[0])["email"], "M4@example.com");
    auto sent = cloud.calls_to("/rest/v1/invitations");
    // With this header PostgREST skips a row that already exists instead of answering with a
    // conflict, so inviting the same address again is no error.
    EXPECT_EQ(sent.back().header("prefer"), "return=minimal, resolution=ignore-duplicates");
    // In LIKE the underscore matches exactly one character, so this counts M1 to M4: the member
    // was created in all four cases, whatever became of the invitation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE name LIKE 'M_'"), 4);
}

TEST_F(MembersRoutes, RoleAndStatusChangesWriteTheirAuditLines) {
    HttpResponse r = post("/api/membres/MBR-V/role", R"({"role":"Caissier"})", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(last_detail("role_change"), "Rôle « Caissier » attribué à Nom V");
    r = post("/api/membres/MBR-V/role", R"({"role":"Caissier"})", as("A"));  // unchanged: still a line
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(audit("role_change"), 2);
    r = post("/api/membres/MBR-V/statut", R"({"mstatus":"Suspendu"})", as("O"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(last_detail("member_status"), "Statut « Suspendu » appliqué à Nom V");

    struct Case {
        const char* name;
        std::string target, body, who;
        int status;
        std::string answer;
    };
    // The cases also fix which rule answers first. O is the sole active owner, yet suspending
    // himself gets the text about one's own status, not the last-owner one. A demoting O gets the
    // last-owner text with 400, not the 403 that an administrator receives when a second owner
    // exists.
    Case cases[] = {
        {"unknown role", "/api/membres/MBR-V/role", R"({"role":"patron"})", "O", 400, "Rôle invalide."},
        {"own status", "/api/membres/MBR-O/statut", R"({"mstatus":"Suspendu"})", "O", 400,
         "Vous ne pouvez pas modifier votre propre statut."},
        {"last owner", "/api/membres/MBR-O/role", R"({"role":"Vendeur"})", "A", 400,
         "Impossible : c'est le dernier propriétaire actif."},
        {"no such member", "/api/membres/MBR-none/role", R"({"role":"Vendeur"})", "O", 500, ""},
        {"missing field", "/api/membres/MBR-V/statut", R"({})", "O", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = post(c.target, c.body, as(c.who));
        EXPECT_EQ(r.status, c.status) << r.body;
        // An empty answer means that the text is not compared. For a 500 the reference in it
        // differs from one failure to the next, so its fixed beginning is checked instead.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
        if (c.status == 500) {
            EXPECT_TRUE(is_internal_error(r)) << r.body;
        }
    }
    // Still the two role changes and the one status change from the top of the test: a refused
    // request leaves no audit line.
    EXPECT_EQ(audit("role_change"), 2);
    EXPECT_EQ(audit("member_status"), 1);
}

TEST_F(MembersRoutes, PermissionOverrides) {
    HttpResponse r = get("/api/membres/MBR-V/permissions", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(
        r.body.starts_with(R"([{"key":"voir_ventes","label":"Voir les ventes","group":"Ventes & caisse",)"
                           R"("role_default":true,"effective":true,"overridden":false},)"));
    // The list is not limited to overrides: V has none at this point and 22 entries come back,
    // with the role's default and the effective value side by side.
    EXPECT_EQ(Json::parse(r.body).size(), 22u);

    r = post("/api/membres/MBR-V/permissions", R"({"permission":"voir_stock","granted":true})", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_detail("permission_change"), "Permission « Voir le stock » accordée à Nom V");
    r = post("/api/membres/MBR-V/permissions", R"({"permission":"voir_stock","granted":false})", as("A"));
    EXPECT_EQ(last_detail("permission_change"), "Permission « Voir le stock » retirée à Nom V");
    // The flag has three states. True grants, false withdraws, and leaving it out deletes the
    // override, so that the role's default applies again; the empty table below confirms that no
    // row remains.
    r = post("/api/membres/MBR-V/permissions", R"({"permission":"voir_stock"})", as("A"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(last_detail("permission_change"), "Permission « Voir le stock » réinitialisée à Nom V");
    EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions"), 0);

    // Permission keys are case-sensitive, and the capital V makes this one unknown. The 400, where
    // a malformed body gets 422, shows that a null flag was accepted when the body was read.
    r = post("/api/membres/MBR-V/permissions", R"({"permission":"Voir_stock","granted":null})", as("A"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Permission inconnue.");
    r = post("/api/membres/MBR-A/permissions", R"({"permission":"voir_stock","granted":true})", as("A"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Vous ne pouvez pas modifier vos propres permissions.");
    r = post("/api/membres/MBR-V/permissions", R"({"granted":true})", as("A"));
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(is_internal_error(get("/api/membres/MBR-none/permissions", as("A"))));
    // Granted, withdrawn and reset give three lines; the refusals after them add none.
    EXPECT_EQ(audit("permission_change"), 3);
}

TEST_F(MembersRoutes, PinResetEndsTheMembersSessionsEverywhere) {
    {
        auto lease = server->state().pool->acquire_connection();
        // The same account now works in two commerces. Its PIN belongs to the account and not to
        // one membership, so a reset made in C1 has to end the session opened for C2 as well.
        testing::add_membership(*lease, "MBR-V2", "USR-V", "C2", "Vendeur");
    }
    testing::insert_local_session_for_tests(server->state(), "loc-V2", "USR-V", "MBR-V2", "C2");
    struct Case {
        const char* name;
        std::string target, pin, who;
        int status;
        std::string answer;
    };
    // The minimum length follows the role of the member whose PIN is set, not the caller's: 5
    // digits are one short of a seller's 6, and 7 one short of an administrator's 8. The last two
    // cases use PINs that are long enough, so that the lookup is what fails; a member of another
    // commerce is answered like one that does not exist.
    Case cases[] = {
        {"five digits for a seller", "/api/membres/MBR-V/pin", "12345", "O", 400,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"seven digits for an administrator", "/api/membres/MBR-A/pin", "1234567", "O", 400,
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {"a seller resets", "/api/membres/MBR-A/pin", "12345678", "V", 403,
         "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »"},
        {"no such member", "/api/membres/MBR-none/pin", "123456", "O", 500, ""},
        {"another commerce's member", "/api/membres/MBR-Z/pin", "12345678", "O", 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = post(c.target, R"({"pin":")" + c.pin + R"("})", as(c.who));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // Both sessions must outlive the refusals. If a refused reset dropped sessions, a seller could
    // sign out an administrator just by trying.
    EXPECT_EQ(audit("pin_reset"), 0);
    EXPECT_TRUE(has_session("loc-V") && has_session("loc-V2"));

    HttpResponse r = post("/api/membres/MBR-V/pin", R"({"pin":"123456"})", as("O"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_FALSE(has_session("loc-V"));
    EXPECT_FALSE(has_session("loc-V2"));
    // The caller's own session is kept: the sessions dropped are those of the account whose PIN
    // changed.
    EXPECT_TRUE(has_session("loc-O"));
    EXPECT_EQ(last_detail("pin_reset"), "Réinitialisation du code PIN d'un membre");
    // The two columns are read as one text: "1" says that the PIN is provisional and "C1" names
    // the commerce it is tied to. In SQLite a null in either would make the whole result null, so
    // the comparison covers both.
    EXPECT_EQ(text("SELECT pin_provisoire || pin_scope_commerce FROM accounts WHERE id='USR-V'"), "1C1");
}

// An administrator may manage the staff but not an owner's account: no PIN of
// theirs to sign in with, no role, status, overrides or removal. An account
// that owns another commerce keeps its secrets from this commerce's owner too.
TEST_F(MembersRoutes, OnlyAnOwnerChangesAnOwnersAccount) {
    // P is a second active owner beside O. With a single owner, the last-owner rule would answer
    // some of these requests first and hide the rule under test.
    add_member("P", "Propriétaire", "C1", "paul@example.com");
    {
        auto lease = server->state().pool->acquire_connection();
        // Z owns C2 and is a plain seller here. The case table and the role change further down
        // separate the two sides: O may change this membership, but not the PIN of the account
        // behind it.
        testing::add_membership(*lease, "MBR-ZC1", "USR-Z", "C1", "Vendeur");
    }
    const std::string kOwnerOnly = "Seul un propriétaire peut modifier le compte d'un propriétaire.";
    // Puts the PIN hash, the provisional flag and the update time of both accounts, their roles
    // and statuses, and the overrides into one text that can be compared before and after.
    // COALESCE matters: joining a null gives null, and group_concat skips nulls, so without it a
    // whole row could drop out of the comparison.
    auto rows = [&] {
        return text("SELECT group_concat(x, ';') FROM (SELECT id || '|' || COALESCE(pin_hash,'') || '|' || "
                    "COALESCE(pin_provisoire,0) || '|' || COALESCE(updated_at,'') AS x FROM accounts "
                    "WHERE id IN ('USR-P','USR-Z') UNION ALL SELECT id || '|' || role || '|' || mstatus FROM "
                    "memberships WHERE account_id IN ('USR-P','USR-Z') UNION ALL SELECT membership_id || '|' || "
                    "permission FROM membership_permissions ORDER BY 1)");
    };
    const std::string before = rows();
    struct Case {
        const char* name;
        std::string target, body, who, answer;
    };
    // A removal is refused with a text of its own; the other five cases share the owner-only text,
    // the last of them because the account owns a different commerce.
    const Case cases[] = {
        {"provisional PIN by an administrator", "/api/membres/MBR-P/pin", R"({"pin":"12345678"})", "A", kOwnerOnly},
        {"role by an administrator", "/api/membres/MBR-P/role", R"({"role":"Vendeur"})", "A", kOwnerOnly},
        {"status by an administrator", "/api/membres/MBR-P/statut", R"({"mstatus":"Suspendu"})", "A", kOwnerOnly},
        {"override by an administrator", "/api/membres/MBR-P/permissions",
         R"({"permission":"voir_stock","granted":false})", "A", kOwnerOnly},
        {"removal by an administrator", "/api/membres/MBR-P/supprimer", "", "A",
         "Seul un Propriétaire peut retirer un Propriétaire."},
        {"PIN of another commerce's owner", "/api/membres/MBR-ZC1/pin", R"({"pin":"12345678"})", "O", kOwnerOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = post(c.target, c.body, as(c.who));
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.body, c.answer);
    }
    // The text is the same as before the loop, so no refused request touched a hash, an update
    // time, a role, a status or an override.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(audit("pin_reset"), 0);
    EXPECT_TRUE(has_session("loc-P"));

    // This commerce's own membership of that account stays its owner's to manage.
    HttpResponse r = post("/api/membres/MBR-ZC1/role", R"({"role":"Caissier"})", as("O"));
    EXPECT_EQ(r.status, 200) << r.body;
    // An owner manages another owner's account.
    r = post("/api/membres/MBR-P/pin", R"({"pin":"12345678"})", as("O"));
    EXPECT_EQ(r.status, 200) << r.body;
    // The suspension passes the last-owner rule because O remains as an active owner.
    r = post("/api/membres/MBR-P/statut", R"({"mstatus":"Suspendu"})", as("O"));
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(MembersRoutes, OwnPinChangeKeepsOnlyTheBearerSession) {
    add_member("P", "Vendeur", "C1", "p@example.com", std::string("111111"));
    // Together with loc-P from add_member, the account now has three sessions on the same
    // membership, which lets the test tell the caller's own session from the others.
    testing::insert_local_session_for_tests(server->state(), "loc-P2", "USR-P", "MBR-P", "C1");
    testing::insert_local_session_for_tests(server->state(), "loc-P3", "USR-P", "MBR-P", "C1");

    HttpResponse r = post("/api/moi/pin", R"({"old_pin":"000000","new_pin":"222222"})", as("P"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Ancien code PIN incorrect.");
    // The old PIN is right this time, so the refusal comes from the new one: 5 digits where a
    // seller needs 6. The change must fail as a whole, with no audit line and no session dropped.
    r = post("/api/moi/pin", R"({"old_pin":"111111","new_pin":"22222"})", as("P"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(audit("pin_change"), 0);
    EXPECT_TRUE(has_session("loc-P2"));

    r = post("/api/moi/pin", R"({"old_pin":"111111","new_pin":"222222"})", as("P"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The bearer token tells the route which session made the change; that one stays, while P2 and
    // P3 have to sign in with the new PIN.
    EXPECT_TRUE(has_session("loc-P"));
    EXPECT_FALSE(has_session("loc-P2") || has_session("loc-P3"));
    EXPECT_EQ(audit("pin_change"), 1);
    // The query returns 1 when the column is null: a change of one's own PIN is logged without a
    // reference to an entity.
    EXPECT_EQ(count("SELECT entity_ref IS NULL FROM audit_log WHERE action='pin_change'"), 1);

    // Made with the session cookie and no bearer token, it ends every session, its own included.
    r = post("/api/moi/pin", R"({"old_pin":"222222","new_pin":"444444"})",
             {{"Cookie", "tarveno_local=loc-P"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(has_session("loc-P"));

    // An account without a PIN sets one without the old one.
    r = post("/api/moi/pin", R"({"new_pin":"33333333"})", as("A"));
    // The new PIN has the 8 digits that an administrator's role asks for.
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(MembersRoutes, RemovalClosesTheCloudAccessOrQueuesIt) {
    // The addresses are chosen to collide. N's is blank, so there is nothing to revoke. Q and S
    // share one address that differs in case and in the blanks around it, so removing S later must
    // find the entry that Q left in the queue.
    add_member("N", "Caissier", "C1", std::string("   "));
    add_member("Q", "Caissier", "C1", std::string(" Q@example.com "));
    add_member("R", "Caissier", "C1", std::string("r@example.com"));
    add_member("S", "Caissier", "C1", std::string("q@example.com"));

    HttpResponse r = post("/api/membres/MBR-N/supprimer", "", as("O"));
    ASSERT_EQ(r.status, 200) << r.body;
    // No cloud session exists yet, but cloud_revoke is true all the same: a blank e-mail means
    // that no cloud access has to be closed.
    EXPECT_EQ(r.body, R"({"cloud_revoke":true,"ok":true,"revocations_en_attente":0})");
    EXPECT_EQ(last_detail("member_delete"), "Membre retiré du commerce");

    // No stored session: no token, the revocation waits.
    r = post("/api/membres/MBR-Q/supprimer", "", as("O"));
    EXPECT_EQ(r.body, R"({"cloud_revoke":false,"ok":true,"revocations_en_attente":1})");
    // The queued address is trimmed but keeps its capital, and the reason is stored next to it.
    EXPECT_EQ(text("SELECT email || '|' || derniere_erreur FROM revocations_en_attente"),
              "Q@example.com|aucun jeton cloud disponible (hors ligne ?)");

    link_c1();
    // The fault is used up by one call, so it hits the removal of R and lets that of S go through.
    cloud.set_fault("/rest/v1/rpc/revoke_member_access", Fault::answer(500, "panne").only(1));
    r = post("/api/membres/MBR-R/supprimer", "", as("O"));
    // The entries of Q and R are both waiting now. The member is removed whether or not the cloud
    // answers; what is left over is the revocation.
    EXPECT_EQ(r.body, R"({"cloud_revoke":false,"ok":true,"revocations_en_attente":2})");
    EXPECT_EQ(text("SELECT derniere_erreur FROM revocations_en_attente WHERE email='r@example.com'"),
              "révocation : 500 Internal Server Error panne");

    // A confirmed revocation also drops the entry that an earlier removal left for the e-mail.
    r = post("/api/membres/MBR-S/supprimer", "", as("O"));
    EXPECT_EQ(r.body, R"({"cloud_revoke":true,"ok":true,"revocations_en_attente":1})");
    auto calls = cloud.calls_to("/rest/v1/rpc/revoke_member_access");
    EXPECT_EQ(Json::parse(calls.back().body), (Json{{"p_commerce_id", "C1"}, {"p_email", "q@example.com"}}));

    // Refusals: no audit line, no cloud step.
    size_t before = cloud.calls().size();
    EXPECT_TRUE(is_internal_error(post("/api/membres/MBR-none/supprimer", "", as("O"))));
    r = post("/api/membres/MBR-O/supprimer", "", as("O"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Vous ne pouvez pas vous retirer vous-même.");
    EXPECT_EQ(cloud.calls().size(), before);
    // N, Q, R and S: a removal is logged even when its revocation had to be queued, while the two
    // refusals above left nothing.
    EXPECT_EQ(audit("member_delete"), 4);

    r = get("/api/membres/revocations-en-attente", as("A"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body)["revocations"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["email"], "r@example.com");
    EXPECT_EQ(list[0]["nom"], "");
    // The call that failed during the removal already counts as the first attempt.
    EXPECT_EQ(list[0]["tentatives"], 1);
    EXPECT_TRUE(r.body.starts_with(R"({"revocations":[{"depuis":")"));
    r = get("/api/membres/revocations-en-attente", as("V"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Accès refusé : permission insuffisante pour cette ressource.");
    // The queue is shown per commerce: Z, the owner of C2, sees none of the entries of C1.
    EXPECT_EQ(get("/api/membres/revocations-en-attente", as("Z")).body, R"({"revocations":[]})");
}

// The member's e-mail cannot be read: the removal is refused before anything
// is written, instead of removing the member with their cloud access left open
// and answering that nothing was left to revoke.
TEST_F(MembersRoutes, RemovalWithAnUnreadableEmailRemovesNothing) {
    add_member("W", "Caissier", "C1", std::string("w@example.com"));
    // With the column renamed, a statement that names email can no longer be prepared. This gives
    // a real database error at the step that reads the address, while the tables and their rows
    // stay as they are.
    exec("ALTER TABLE accounts RENAME COLUMN email TO email_gone");
    HttpResponse r = post("/api/membres/MBR-W/supprimer", "", as("O"));
    EXPECT_TRUE(is_internal_error(r)) << r.status << " " << r.body;
    exec("ALTER TABLE accounts RENAME COLUMN email_gone TO email");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE id='MBR-W'"), 1);
    EXPECT_EQ(audit("member_delete"), 0);
}

TEST_F(MembersRoutes, CloudAccessSwitch) {
    add_member("N", "Caissier", "C1", std::string("  "));
    struct Case {
        const char* name;
        std::string target, body, who;
        int status;
        std::string answer;
    };
    // These run before link_c1, so a request that passes the other checks ends in the 502 for the
    // missing cloud session. The last two cases get 403 instead, which shows that the member rules
    // are applied before the cloud is looked for. A member of another commerce gets 404 here,
    // unlike the PIN route, which answers 500.
    Case refusals[] = {
        {"another commerce's member", "/api/membres/MBR-Z/acces-cloud", R"({"enabled":true})", "O", 404,
         "Membre introuvable."},
        {"no e-mail", "/api/membres/MBR-N/acces-cloud", R"({"enabled":true})", "O", 400,
         "Ce membre n'a pas d'e-mail. Renseignez l'e-mail de son compte cloud avant de gérer son accès."},
        {"no permission", "/api/membres/MBR-A/acces-cloud", R"({"enabled":true})", "V", 403,
         "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »"},
        {"no cloud session", "/api/membres/MBR-V/acces-cloud", R"({"enabled":true})", "O", 502,
         "Connexion cloud indisponible (hors-ligne ou commerce non rattaché au cloud)."},
        {"null flag", "/api/membres/MBR-V/acces-cloud", R"({"enabled":null})", "O", 422, ""},
        // The flag travels with the membership, under the member rules.
        {"one's own access", "/api/membres/MBR-A/acces-cloud", R"({"enabled":true})", "A", 403,
         "Vous ne pouvez pas modifier votre propre accès cloud."},
        {"an owner's access, by an administrator", "/api/membres/MBR-O/acces-cloud", R"({"enabled":false})", "A",
         403, "Seul un propriétaire peut modifier le compte d'un propriétaire."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        HttpResponse r = post(c.target, c.body, as(c.who));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    // Even the 502 came from the missing stored session, without a request to the cloud.
    EXPECT_EQ(cloud.calls().size(), 0u);

    link_c1();
    // The stored address gets blanks and capitals, while the queue entry below is in lower case.
    // The answer shows it trimmed with its capitals kept, and the entry is found all the same.
    exec("UPDATE accounts SET email=' Victor@Example.com ' WHERE id='USR-V'");
    exec(
        "INSERT INTO revocations_en_attente (id, commerce_id, email, created_at, tentatives) "
        "VALUES ('REV-C1-victor@example.com', 'C1', 'victor@example.com', '2026-01-01T00:00:00Z', 1)");
    HttpResponse r = post("/api/membres/MBR-V/acces-cloud", R"({"enabled":true})", as("O"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"email":"Victor@Example.com","enabled":true,"ok":true})");
    EXPECT_EQ(count("SELECT web_access FROM memberships WHERE id='MBR-V'"), 1);
    EXPECT_EQ(last_detail("web_access"), "Accès web activé pour Nom V");
    EXPECT_EQ(count("SELECT COUNT(*) FROM revocations_en_attente"), 0);
    // The new flag is queued once as an operation on the membership, which is how it reaches the
    // other installations of the commerce.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='membership' AND entity_id='MBR-V'"),
        1);

    // A refused revocation changes nothing and queues nothing.
    cloud.set_fault("/rest/v1/rpc/revoke_member_access", Fault::answer(403, "non").only(1));
    // An absent flag counts as false, so an empty object switches the access off; a null flag was
    // refused with 422 above.
    r = post("/api/membres/MBR-V/acces-cloud", "{}", as("O"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Révocation cloud échouée : révocation : 403 Forbidden non");
    EXPECT_EQ(count("SELECT web_access FROM memberships WHERE id='MBR-V'"), 1);
    // A removal queues a revocation that failed, but the switch does not: the member is still
    // there with the flag unchanged, and the caller can send the request again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM revocations_en_attente"), 0);

    r = post("/api/membres/MBR-V/acces-cloud", "{}", as("O"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"email":"Victor@Example.com","enabled":false,"ok":true})");
    EXPECT_EQ(count("SELECT web_access FROM memberships WHERE id='MBR-V'"), 0);
    EXPECT_EQ(last_detail("web_access"), "Accès web désactivé pour Nom V");
    // One line for switching on and one for switching off; the revocation that the cloud refused
    // wrote none.
    EXPECT_EQ(audit("web_access"), 2);
}

// Each owner strikes the other at the same moment. Checking for a remaining owner and writing the
// change must not interleave between the two requests, or both could pass the check and leave C1
// without an owner.
TEST_F(MembersRoutes, TwoOwnersDemotingEachOtherLeaveOneOwner) {
    add_member("O2", "Propriétaire", "C1", std::string("o2@example.com"));
    // Each thread writes one of these, and they are read after both joins, so they need no lock.
    HttpResponse first, second;
    std::thread a([&] { first = post("/api/membres/MBR-O2/role", R"({"role":"Vendeur"})", as("O")); });
    std::thread b([&] { second = post("/api/membres/MBR-O/statut", R"({"mstatus":"Suspendu"})", as("O2")); });
    a.join();
    b.join();
    // Either request may win, so the test counts successes and does not expect a particular one.
    // The row count below checks that the database agrees with the answers.
    EXPECT_EQ((first.status == 200) + (second.status == 200), 1) << first.body << " / " << second.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE commerce_id='C1' AND role='Propriétaire' AND "
                    "mstatus='Actif'"),
              1);
}

// A right taken away ends the member's local sessions at once: the next
// request of such a session is refused as one without a session, and the
// member signs in again with the rights he holds now.
TEST_F(MembersRoutes, ARightTakenAwayEndsTheMembersLocalSessions) {
    // Unlike the staff made by start, these four have PINs, because each of them has to sign in
    // for real before and after the change.
    add_member("D", "Propriétaire", "C1", std::string("d@example.com"), std::string("24682468"));
    add_member("S", "Caissier", "C1", std::string("s@example.com"), std::string("135791"));
    add_member("R", "Caissier", "C1", std::string("r@example.com"), std::string("246802"));
    add_member("G", "Vendeur", "C1", std::string("g@example.com"), std::string("112233"));
    struct Case {
        const char* name;
        std::string key, pin, target, body;
        int status_after;  // of a new sign-in, and of the staff list for the new session
        int list_after;
    };
    // Demotion and a withdrawn override leave the member able to sign in, with 403 on the staff
    // list; suspension and removal refuse the sign-in, so their list_after of 0 is never used. G's
    // 403 comes from being a seller, who cannot read that list with or without the override.
    const Case cases[] = {
        {"owner demoted", "D", "24682468", "/api/membres/MBR-D/role", R"({"role":"Vendeur"})", 200, 403},
        {"member suspended", "S", "135791", "/api/membres/MBR-S/statut", R"({"mstatus":"Suspendu"})", 401, 0},
        {"member removed", "R", "246802", "/api/membres/MBR-R/supprimer", "", 401, 0},
        {"override taken back", "G", "112233", "/api/membres/MBR-G/permissions",
         R"({"permission":"voir_ventes","granted":false})", 200, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The member holds two sessions, one from a real sign-in sent as a cookie and one sent as
        // a bearer token. Both must end, however they were made.
        testing::HeaderList cookie = sign_in("USR-" + c.key, c.pin);
        testing::HeaderList kept = as(c.key);  // a session put in the map before the change
        ASSERT_EQ(get("/api/moi", cookie).status, 200);
        ASSERT_EQ(get("/api/moi", kept).status, 200);
        // D alone among the four may read the staff list before the change, which makes the later
        // refusal a real loss for him.
        if (c.key == "D") {
            ASSERT_EQ(get("/api/membres", cookie).status, 200);
        }

        HttpResponse r = post(c.target, c.body, as("O"));
        ASSERT_EQ(r.status, 200) << r.body;
        r = get("/api/membres", cookie);
        // The code must be 401 and not 403: the session itself is gone, and not merely one of its
        // rights.
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.body, "Jeton d'authentification manquant.");
        EXPECT_EQ(get("/api/moi", cookie).status, 401);
        EXPECT_EQ(get("/api/moi", kept).status, 401);
        EXPECT_FALSE(has_session("loc-" + c.key));

        // The PIN is the same as before, so the outcome of this sign-in depends on the change to
        // the membership alone.
        r = post_json(port(), "/api/local/login",
                      R"({"account_id":"USR-)" + c.key + R"(","secret":")" + c.pin + "\"}");
        EXPECT_EQ(r.status, c.status_after) << r.body;
        if (r.status == 200) {
            testing::HeaderList again = {{"Cookie", r.cookie("tarveno_local")}};
            EXPECT_EQ(get("/api/moi", again).status, 200);
            EXPECT_EQ(get("/api/membres", again).status, c.list_after);
        }
    }
    // The sessions of the others stand.
    EXPECT_EQ(get("/api/membres", as("O")).status, 200);
    // O made the changes and V was not the target of any, so both sessions go on working.
    EXPECT_EQ(get("/api/moi", as("V")).status, 200);
}

// The same change made on another installation of the commerce reaches this
// one as a pulled record: the member's sessions here end as well.
TEST_F(MembersRoutes, APulledRoleChangeEndsTheMembersLocalSessions) {
    add_member("D", "Propriétaire", "C1", std::string("d@example.com"), std::string("24682468"));
    // A second server plays the other installation. Its database gets rows with the same ids as
    // here, so the pulled records land on the account and the membership that D uses there.
    testing::TestServer other(testing::TestServerOptions{.local = true});
    {
        auto lease = other.state().pool->acquire_connection();
        testing::add_commerce(*lease, "C1", "Boutique Awa");
        for (const char* key : {"O", "D"}) {
            std::string k = key;
            testing::add_account(*lease, "USR-" + k, "Nom " + k, std::string("24682468"), std::nullopt,
                                 std::nullopt, k + "@example.com");
            testing::add_membership(*lease, "MBR-" + k, "USR-" + k, "C1", "Propriétaire");
        }
    }
    auto login = [&](uint16_t port) {
        return post_json(port, "/api/local/login", R"({"account_id":"USR-D","secret":"24682468"})");
    };
    HttpResponse r = login(other.port());
    ASSERT_EQ(r.status, 200) << r.body;
    testing::HeaderList there = {{"Cookie", r.cookie("tarveno_local")}};
    // D reads the staff list as an owner over there, which proves that the right existed before
    // the records arrive.
    ASSERT_EQ(testing::http_request(other.port(), "GET", "/api/membres", there).status, 200);

    // Demoted here; the records of the change are pulled over there.
    ASSERT_EQ(post("/api/membres/MBR-D/role", R"({"role":"Vendeur"})", as("O")).status, 200);
    std::vector<sync::PendingOp> ops;
    {
        auto lease = server->state().pool->acquire_connection();
        // Takes the operations that the demotion left waiting on this server. Handing them
        // straight to the other one replaces the trip through the cloud; the limit of 1000 leaves
        // ample room for this one change.
        ops = sync::list_pending_sync_ops(*lease, "C1", 1000).value();
    }
    // Stops here if nothing was queued: an empty batch would change nothing over there, and the
    // test would fail further down for a less clear reason.
    ASSERT_FALSE(ops.empty());
    ASSERT_TRUE(apply_batch_and_advance_cursor(*other.state().pool, "C1", ops, std::nullopt));

    r = testing::http_request(other.port(), "GET", "/api/membres", there);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, "Jeton d'authentification manquant.");
    r = login(other.port());
    ASSERT_EQ(r.status, 200) << r.body;
    // The new session takes its role from the pulled membership, hence the 403 on the staff list
    // that follows.
    EXPECT_EQ(nlohmann::json::parse(r.body)["role"], "Vendeur");
    testing::HeaderList again = {{"Cookie", r.cookie("tarveno_local")}};
    EXPECT_EQ(testing::http_request(other.port(), "GET", "/api/membres", again).status, 403);
}

}  // namespace
}  // namespace tarveno

namespace tarveno {
namespace {

// Two additions with one phone at the same time: the second one is refused
// with the phone's own text (checked again under the write lock after the
// hashing), never with a database failure.
TEST_F(MembersRoutes, ConcurrentAdditionsOfOnePhone) {
    // The vector has its full size before the threads start and each thread writes its own slot,
    // so the answers need no lock.
    std::vector<HttpResponse> answers(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            // The names differ and the phone does not, so the phone is the one thing these
            // additions can clash on.
            answers[i] = post("/api/membres",
                              R"({"name":"Sali )" + std::to_string(i) +
                                  R"(","role":"Caissier","password":"secret","phone":"622000000"})",
                              as("O"));
        });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : answers) {
        if (r.status == 200) {
            ++created;
        } else {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.body, "Ce numéro de téléphone est déjà utilisé.");
        }
    }
    // Which request wins is left open; what is fixed is that exactly one does and that the other
    // three get the phone's text.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE phone='622000000'"), 1);
    // The phone has one account, and this checks that the account has one membership too, so the
    // refused additions left no half of their work behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships m JOIN accounts a ON a.id=m.account_id "
                    "WHERE a.phone='622000000'"),
              1);
}

}  // namespace
}  // namespace tarveno

namespace tarveno {
namespace {

// Outside local mode the member routes use the caller's own cloud token as it
// is: no refresh, and a cloud out of reach is the cloud call's own failure.
class MembersWebMode : public testing::MembersRoutesTest {};

TEST_F(MembersWebMode, CloudAccessUsesTheCallersToken) {
    start(false);
    // The caller has no local session in this mode, so the cloud user is made a member of C1, the
    // commerce whose member is switched below.
    cloud.add_member("C1", cloud_user);
    std::string token = cloud.issue_access_token(cloud_user);
    testing::HeaderList bearer = {{"Authorization", "Bearer " + token}};

    HttpResponse r = post("/api/membres/MBR-V/acces-cloud", R"({"enabled":true})", bearer);
    ASSERT_EQ(r.status, 200) << r.body;
    // No call to the token endpoint: the caller's token was not exchanged for a new one, and the
    // next line finds it unchanged on the invitation.
    EXPECT_EQ(cloud.count("/auth/v1/token"), 0u);
    EXPECT_EQ(cloud.calls_to("/rest/v1/invitations").back().header("authorization"), "Bearer " + token);

    // The connection is cut without an answer. The 502 then carries the error of the invitation
    // call itself, not the local-mode text about a missing cloud session.
    cloud.set_fault("/rest/v1/invitations", Fault::dropped());
    r = post("/api/membres/MBR-V/acces-cloud", R"({"enabled":true})", bearer);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Autorisation cloud échouée : invitation cloud : ")) << r.body;
}

}  // namespace
}  // namespace tarveno

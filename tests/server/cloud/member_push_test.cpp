// A member who manages members pushes, through the relay, the membership
// records that the member routes refuse him: the owner demoted, removed or
// stripped of a permission, his own overrides widened. The relay refuses each
// record, so after the shop and the relay pull and apply the journal the
// owner's membership and every override are as they were; an owner's change
// to an administrator and an administrator's override for a cashier still go
// through and are applied.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/dates.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::membership_op;
using testing::membership_payload;
using testing::relay_member;

using MemberPush = testing::RelayAndShop;

// Builds sync records by hand, pushes them to the relay under a chosen membership id and looks
// each one up in the answer's "rejected" list, where its exact reason is compared. After the
// pushes, sync_both brings the shop and the relay up to date, and the same SQL text is read from
// both sides, so a verdict is checked in the answer and again in the stored rows. The larger table
// test first adds more members to both databases. The last test makes one row of the relay
// unreadable and posts the request itself, because there the HTTP status counts.
constexpr const char* kRefusal = "permission insuffisante pour ce type d'opération";

// A record that replaces the whole set of overrides of a membership.
PendingOp overrides_op(const std::string& op_id, const std::string& membership, const std::string& set_by,
                       const std::vector<std::pair<std::string, int>>& perms) {
    // Starting from an array and not from a default Json keeps an empty perms list as [] in the
    // payload; a default value would be written as null.
    Json list = Json::array();
    int n = 0;
    for (const auto& [permission, granted] : perms) {
        // The record's id and a counter make the override ids: "SYN-own-perms" with three
        // permissions gives PRM-SYN-own-perms-0, -1 and -2. They stay distinct across records as
        // long as the op ids are.
        list.push_back({{"granted", granted},
                        {"id", "PRM-" + op_id + "-" + std::to_string(n++)},
                        {"permission", permission},
                        {"set_at", now_rfc3339()},
                        {"set_by", set_by}});
    }
    return PendingOp{op_id,
                     testing::kRelayCommerce,
                     "membership_perms",
                     membership,
                     "replace",
                     Json{{"membership_id", membership}, {"perms", list}}.dump(),
                     std::string("dev-autre"),
                     now_rfc3339()};
}

// The membership as the routes protect it: role, status, web access.
const char* kMembershipSql = "SELECT role || '|' || mstatus || '|' || web_access FROM memberships WHERE id='";
// Its overrides, in key order.
const char* kOverridesSql =
    "SELECT COALESCE(group_concat(permission || '=' || granted, ','), '') FROM (SELECT permission, granted "
    "FROM membership_permissions WHERE membership_id='";

// Acceptance is read from absence: a record that the "rejected" list does not name gives
// "(acceptée)", and so does an answer without that list. An answer that is not a JSON object makes
// value() throw, which fails the test.
std::string reason_of(const Json& answer, const std::string& op_id) {
    for (const auto& r : answer.value("rejected", Json::array()))
        if (r["id"] == op_id) return r["reason"].get<std::string>();
    return "(acceptée)";
}

TEST_F(MemberPush, TheRelayRefusesWhatTheMemberRoutesRefuse) {
    // kMembershipSql ends inside an open quote, so the id and the closing quote are added here.
    // The three columns come back as one text, such as "Propriétaire|Actif|1".
    auto membership_on = [&](bool on_shop, const std::string& id) {
        std::string sql = kMembershipSql + id + "'";
        return on_shop ? shop_text(sql) : relay_text(sql);
    };
    // kOverridesSql leaves both a quote and a subquery open; this closes them. The ORDER BY
    // belongs inside the subquery, so that the concatenation receives sorted rows and the text can
    // be compared literally. A membership without overrides gives an empty text, since COALESCE
    // replaces the NULL that group_concat returns for no rows.
    auto overrides_on = [&](bool on_shop, const std::string& id) {
        std::string sql = kOverridesSql + id + "' ORDER BY permission)";
        return on_shop ? shop_text(sql) : relay_text(sql);
    };
    const std::string owner_before = membership_on(true, "MEM-OWN");
    // Fixes the starting point before any push. The value is read on the shop only, yet it is the
    // expected one for both sides at the end.
    ASSERT_EQ(owner_before, "Propriétaire|Actif|1");

    Json demoted = membership_payload(relay_member("MEM-OWN"), "Administrateur");
    // membership_op takes a payload and a deletion carries none, so the record is built with an
    // empty one, then its operation is changed and the payload reset to no value.
    PendingOp removal = membership_op("SYN-removal", "MEM-OWN", "");
    removal.operation = "delete";
    removal.payload.reset();
    // Pushed below by MEM-ADM himself: here the pusher and the target are the same membership,
    // unlike the removal of the owner.
    PendingOp own_removal = membership_op("SYN-own-removal", "MEM-ADM", "");
    own_removal.operation = "delete";
    own_removal.payload.reset();
    // The reason defaults to the general refusal, so a case names one only when it expects
    // another, as the payload holding a single date does with "Rôle invalide.".
    struct Case {
        const char* name;
        std::string pusher;
        PendingOp op;
        std::string reason = kRefusal;
    };
    const std::vector<Case> cases = {
        {"the owner demoted by an administrator", "MEM-ADM", membership_op("SYN-demote", "MEM-OWN", demoted.dump())},
        // The applier would write an empty role.
        {"the owner overwritten by a payload of one date", "MEM-ADM",
         membership_op("SYN-tiny", "MEM-OWN", Json{{"updated_at", now_rfc3339()}}.dump()), "Rôle invalide."},
        {"the owner's membership deleted", "MEM-ADM", removal},
        {"the administrator's own membership deleted", "MEM-ADM", own_removal},
        {"an override that denies the owner the management of members", "MEM-ADM",
         overrides_op("SYN-owner-perms", "MEM-OWN", "USR-ADM", {{"gerer_utilisateurs", 0}})},
        {"a cashier who manages members widens his own overrides", "MEM-CAI",
         overrides_op("SYN-own-perms", "MEM-CAI", "USR-CAI",
                      {{"gerer_utilisateurs", 1}, {"voir_rapports", 1}, {"transferts_tresorerie", 1}})},
    };
    // Each record travels in a push of its own, so no verdict can depend on another record of the
    // same request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json answer = push(c.pusher, c.op);
        EXPECT_EQ(reason_of(answer, c.op.id), c.reason) << answer.dump();
    }

    // Controls: an administrator's override for the cashier, then the owner's
    // change to the administrator.
    PendingOp cashier_perms =
        overrides_op("SYN-cashier-perms", "MEM-CAI", "USR-ADM", {{"gerer_utilisateurs", 1}, {"voir_rapports", 1}});
    // This control goes before the owner's, whose record asks for the suspension of this same
    // administrator. Keep the order: the pusher here must still be an active member.
    Json answer = push("MEM-ADM", cashier_perms);
    EXPECT_TRUE(testing::accepted(answer, cashier_perms.id)) << answer.dump();
    Json changed = membership_payload(relay_member("MEM-ADM"), "Responsable des ventes");
    // Role and status change in one record while web access is left alone, hence the expected
    // "Responsable des ventes|Suspendu|1" after the sync.
    changed["mstatus"] = "Suspendu";
    PendingOp owner_change = membership_op("SYN-owner-change", "MEM-ADM", changed.dump());
    answer = push("MEM-OWN", owner_change);
    EXPECT_TRUE(testing::accepted(answer, owner_change.id)) << answer.dump();

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(membership_on(on_shop, "MEM-OWN"), owner_before);
        EXPECT_EQ(overrides_on(on_shop, "MEM-OWN"), "");
        EXPECT_EQ(overrides_on(on_shop, "MEM-CAI"), "gerer_utilisateurs=1,voir_rapports=1");
        EXPECT_EQ(membership_on(on_shop, "MEM-ADM"), "Responsable des ventes|Suspendu|1");
    }
}


// The same relay and shop with three more members on both sides: an
// accountant granted the settings by an override (not the management of
// members), an administrator whose management of members an override revokes,
// a suspended cashier whose e-mail is the seller's and a cashier without
// e-mail. The seller has a phone.
class MemberRulesPush : public tarveno::testing::RelayAndShop {
  protected:
    // Works in two halves. The members who push, MEM-CPT and MEM-ADR, get a cloud account and a
    // token; then all four get the same rows on the relay and on the shop. MEM-TWIN and MEM-NOM
    // need no token, because they are only the targets of records.
    void SetUp() override {
        RelayAndShop::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the code below would go on and use servers that may not have been started.
        if (HasFatalFailure()) return;
        for (const auto& [id, role, email] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"MEM-CPT", "Comptable", "fanta@boutique.test"}, {"MEM-ADR", "Administrateur", "gnima@boutique.test"}}) {
            std::string user = cloud.add_user(email, "motdepasse");
            cloud.add_member(tarveno::testing::kRelayCommerce, user, role);
            // Tokens are keyed by membership id, the same key that the cases give as pusher. The
            // e-mail is what links this cloud user to the local account added below, so both
            // places must use the same address.
            tokens[id] = cloud.issue_access_token(user);
        }
        // Both databases must receive identical rows: the test compares the full member list of
        // the two sides before it pushes anything.
        for (auto* server : {relay.get(), shop.get()}) {
            auto lease = server->state().pool->acquire_connection();
            auto& c = *lease;
            tarveno::testing::add_account(c, "USR-CPT", "MEM-CPT", "12345678", std::nullopt, std::nullopt,
                                 "fanta@boutique.test");
            tarveno::testing::add_membership(c, "MEM-CPT", "USR-CPT", tarveno::testing::kRelayCommerce, "Comptable");
            tarveno::testing::set_override(c, "MEM-CPT", "modifier_parametres", true);
            tarveno::testing::add_account(c, "USR-ADR", "MEM-ADR", "12345678", std::nullopt, std::nullopt,
                                 "gnima@boutique.test");
            tarveno::testing::add_membership(c, "MEM-ADR", "USR-ADR", tarveno::testing::kRelayCommerce, "Administrateur");
            tarveno::testing::set_override(c, "MEM-ADR", "gerer_utilisateurs", false);
            tarveno::testing::add_account(c, "USR-TWIN", "MEM-TWIN", "12345678", std::nullopt, "620000020",
                                 "dior@boutique.test");
            tarveno::testing::add_membership(c, "MEM-TWIN", "USR-TWIN", tarveno::testing::kRelayCommerce, "Caissier", "Suspendu");
            tarveno::testing::add_account(c, "USR-NOM", "MEM-NOM", "12345678", std::nullopt, "620000030",
                                          std::nullopt);
            tarveno::testing::add_membership(c, "MEM-NOM", "USR-NOM", tarveno::testing::kRelayCommerce, "Caissier");
            // The seller's phone has to be stored for the case "an account without phone" to mean
            // something: the pushed record leaves out a value that the row holds.
            auto r = c.exec("UPDATE accounts SET phone='620000010' WHERE id='USR-VEN';"
                            "UPDATE memberships SET web_access=1 WHERE id IN ('MEM-CPT', 'MEM-ADR')");
            ASSERT_TRUE(r) << r.error().text;
        }
    }
    // Every membership as the routes protect it, every override and every
    // account's identity: what must not move.
    std::string members_on(bool on_shop) {
        // One line per membership, ordered by id: "MEM-VEN=Vendeur|Actif|1|" without overrides,
        // "MEM-VEN=Vendeur|Actif|1|voir_rapports:1" with one. The inner COALESCE is needed because
        // || with a NULL gives NULL and group_concat skips NULLs, so a member without overrides
        // would vanish from the text.
        const std::string sql =
            "SELECT group_concat(line, ' ; ') FROM (SELECT m.id || '=' || m.role || '|' || m.mstatus || '|' || "
            "m.web_access || '|' || COALESCE((SELECT group_concat(permission || ':' || granted, ',') FROM "
            "(SELECT permission, granted FROM membership_permissions p WHERE p.membership_id=m.id ORDER BY "
            "permission)), '') AS line FROM memberships m ORDER BY m.id)";
        return on_shop ? shop_text(sql) : relay_text(sql);
    }
    std::string account_on(bool on_shop, const std::string& id) {
        const std::string sql = "SELECT name || '|' || COALESCE(phone, '-') || '|' || COALESCE(email, '-') || '|' "
                                "|| COALESCE(photo_path, '-') FROM accounts WHERE id='" + id + "'";
        return on_shop ? shop_text(sql) : relay_text(sql);
    }
};

// The entity id is taken from the payload, so the two cannot disagree. The payload must therefore
// hold "id" as a string.
PendingOp account_op(const std::string& op_id, const Json& payload) {
    return PendingOp{op_id,
                     tarveno::testing::kRelayCommerce,
                     "account",
                     payload["id"].get<std::string>(),
                     "upsert",
                     payload.dump(),
                     std::string("dev-autre"),
                     now_rfc3339()};
}

// An account record as the capture writes it.
Json account_payload(const std::string& id, const std::string& name, const std::optional<std::string>& phone,
                     const std::optional<std::string>& email) {
    // An absent phone or e-mail is written as an explicit null with its key present. That differs
    // from a record without the key, which a test obtains by erasing it afterwards.
    return {{"created_at", "2026-01-01T00:00:00+00:00"},
            {"email", email ? Json(*email) : Json(nullptr)},
            {"id", id},
            {"name", name},
            {"phone", phone ? Json(*phone) : Json(nullptr)},
            {"photo_path", nullptr},
            {"updated_at", now_rfc3339()}};
}

// The member starts active and without web access, so an accepted record for MEM-NEW as cashier
// must later read "MEM-NEW=Caissier|Actif|0|".
Json new_membership(const std::string& id, const std::string& account, const std::string& role) {
    return {{"account_id", account},  {"created_at", now_rfc3339()}, {"id", id},
            {"invited_by", "USR-ADM"}, {"joined_at", now_rfc3339()}, {"mstatus", "Actif"},
            {"role", role},           {"updated_at", now_rfc3339()}, {"web_access", 0}};
}

TEST_F(MemberRulesPush, TheRelayAsksWhatTheMemberRoutesAsk) {
    const std::string invalid_role = "Rôle invalide.";
    // The relay's message is compared in full. "MEM-OWN" stands where the holder's name goes,
    // because the fixture's accounts carry their membership id as name.
    const std::string owner_email_taken =
        "L'e-mail « awa@boutique.test » est déjà celui de MEM-OWN dans ce commerce. Deux membres ne peuvent pas "
        "partager un e-mail ici : la connexion en ligne ne saurait plus lequel des deux vous êtes. Si cette "
        "personne a déjà un compte TARVENO, faites-la REJOINDRE le commerce avec le code commerce au lieu de créer "
        "un nouveau membre ; sinon, donnez-lui une autre adresse.";
    const std::string twin_reactivated =
        "Impossible de réactiver ce membre : son e-mail est déjà celui de MEM-VEN, actif dans ce commerce. Deux "
        "membres actifs ne peuvent pas partager un e-mail — la connexion en ligne ne saurait plus lequel des deux "
        "se présente. Change l'une des deux adresses d'abord.";

    Json without_role = membership_payload(relay_member("MEM-CAI"), "Caissier");
    // Erasing the key is a different input from the empty role tested next to it; both must end in
    // the same "Rôle invalide.".
    without_role.erase("role");
    // Has no "mstatus" on purpose. The stored row is suspended, and the expected refusal is the
    // one for a reactivation, so a missing status must be judged as a return to active and not as
    // "unchanged".
    Json twin = {{"account_id", "USR-TWIN"}, {"id", "MEM-TWIN"}, {"role", "Caissier"},
                 {"updated_at", now_rfc3339()}, {"web_access", 0}};
    Json seller_account = account_payload("USR-VEN", "MEM-VEN", "620000010", "dior@boutique.test");
    seller_account.erase("phone");
    // Repeats the owner's stored name, phone and e-mail, so the photo is the only difference. The
    // same administrator is refused when the name and phone differ.
    Json owner_photo = account_payload("USR-OWN", "MEM-OWN", std::nullopt, "awa@boutique.test");
    owner_photo["photo_path"] = "data:image/png;base64,iVBORw0KGgo=";

    struct Case {
        const char* name;
        std::string pusher;
        PendingOp op;
        std::string reason;  // "(acceptée)" for the controls
    };
    const std::string ok = "(acceptée)";
    // Order matters among the records of one pusher: an account stands before the membership that
    // refers to it. The membership of USR-X is refused after its account was, while that of
    // USR-NEW is accepted after its account in the same push.
    const std::vector<Case> cases = {
        {"an accountant with the settings promotes a cashier to administrator", "MEM-CPT",
         membership_op("SYN-cpt-role", "MEM-CAI",
                       membership_payload(relay_member("MEM-CAI"), "Administrateur").dump()),
         kRefusal},
        {"an accountant with the settings grants a seller the management of members", "MEM-CPT",
         overrides_op("SYN-cpt-perms", "MEM-VEN", "USR-CPT", {{"gerer_utilisateurs", 1}}), kRefusal},
        {"an administrator without the management of members changes a role", "MEM-ADR",
         membership_op("SYN-adr-role", "MEM-VEN",
                       membership_payload(relay_member("MEM-VEN"), "Responsable des ventes").dump()),
         kRefusal},
        {"the role « Propriétaire » with a trailing blank", "MEM-ADM",
         membership_op("SYN-blank-owner", "MEM-CAI",
                       membership_payload(relay_member("MEM-CAI"), "Propriétaire ").dump()),
         invalid_role},
        {"an empty role", "MEM-ADM",
         membership_op("SYN-empty-role", "MEM-VEN", membership_payload(relay_member("MEM-VEN"), "").dump()),
         invalid_role},
        {"a membership without role", "MEM-ADM", membership_op("SYN-no-role", "MEM-CAI", without_role.dump()),
         invalid_role},
        {"a suspended member reactivated by a membership without status", "MEM-ADM",
         membership_op("SYN-twin", "MEM-TWIN", twin.dump()), twin_reactivated},
        {"a cloud access for a member without e-mail", "MEM-ADM",
         membership_op("SYN-no-email-access", "MEM-NOM",
                       Json{{"account_id", "USR-NOM"}, {"id", "MEM-NOM"}, {"mstatus", "Actif"}, {"role", "Caissier"},
                            {"updated_at", now_rfc3339()}, {"web_access", 1}}
                           .dump()),
         "Ce membre n'a pas d'e-mail. Renseignez l'e-mail de son compte cloud avant de gérer son accès."},
        {"the owner's account with another name and phone", "MEM-ADM",
         account_op("SYN-owner-account", account_payload("USR-OWN", "Quelqu'un d'autre", "620000666",
                                                         "awa@boutique.test")),
         kRefusal},
        {"an account without phone", "MEM-ADM", account_op("SYN-no-phone", seller_account), kRefusal},
        {"a new account with the owner's e-mail", "MEM-ADM",
         account_op("SYN-twin-account", account_payload("USR-X", "Awa bis", "620000777", "awa@boutique.test")),
         owner_email_taken},
        {"an active cashier's membership for it", "MEM-ADM",
         membership_op("SYN-twin-membership", "MEM-X", new_membership("MEM-X", "USR-X", "Caissier").dump()),
         kRefusal},
        // Controls, in the same pushes.
        {"an administrator's override for a seller", "MEM-ADM",
         overrides_op("SYN-seller-perms", "MEM-VEN", "USR-ADM", {{"voir_rapports", 1}}), ok},
        {"an administrator's new member with a fresh e-mail", "MEM-ADM",
         account_op("SYN-new-account",
                    account_payload("USR-NEW", "Nouvelle", "620000099", "nouvelle@boutique.test")),
         ok},
        {"its membership", "MEM-ADM",
         membership_op("SYN-new-membership", "MEM-NEW", new_membership("MEM-NEW", "USR-NEW", "Caissier").dump()),
         ok},
        {"the owner's photo changed by an administrator", "MEM-ADM", account_op("SYN-owner-photo", owner_photo),
         ok},
    };
    const std::string members_before = members_on(true);
    // The two sides must agree here, since a single expected text derived from the shop's serves
    // for both at the end.
    ASSERT_EQ(members_before, members_on(false));
    const std::string owner_before = account_on(true, "USR-OWN");
    const std::string seller_before = account_on(true, "USR-VEN");

    std::map<std::string, std::vector<PendingOp>> pushes;
    // Groups the 16 cases into three requests, 13 for MEM-ADM, 1 for MEM-ADR and 2 for MEM-CPT,
    // keeping the table's order within each. Refused and accepted records thus share a push, which
    // shows that a refusal does not take its neighbours with it.
    for (const auto& c : cases) pushes[c.pusher].push_back(c.op);
    std::map<std::string, Json> answers;
    for (const auto& [pusher, ops] : pushes) answers[pusher] = push(pusher, ops);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reason_of(answers[c.pusher], c.op.id), c.reason) << answers[c.pusher].dump();
    }

    sync_both();
    // What the controls change.
    std::string members_after = members_before;
    // Replacing zero characters inserts the new line in front of MEM-NOM, where ORDER BY m.id puts
    // it ("MEM-NE" sorts before "MEM-NO"). If that marker were not found, replace would throw.
    members_after.replace(members_after.find("MEM-NOM="), 0, "MEM-NEW=Caissier|Actif|0| ; ");
    const std::string seller_line = "MEM-VEN=Vendeur|Actif|1|";
    members_after.replace(members_after.find(seller_line), seller_line.size(), seller_line + "voir_rapports:1");
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        // Comparing the whole list, not only the targeted rows, also catches a refused record that
        // changed or added some other membership.
        EXPECT_EQ(members_on(on_shop), members_after);
        // Cuts the earlier text after its last bar, keeping name, phone and e-mail, and appends
        // the new photo: only the last field may have moved.
        EXPECT_EQ(account_on(on_shop, "USR-OWN"), owner_before.substr(0, owner_before.rfind('|') + 1) +
                                                       "data:image/png;base64,iVBORw0KGgo=");
        EXPECT_EQ(account_on(on_shop, "USR-VEN"), seller_before);
        EXPECT_EQ(account_on(on_shop, "USR-NEW"), "Nouvelle|620000099|nouvelle@boutique.test|-");
        // "<null>" is the text for a query that finds no row: the refused account was created on
        // neither side.
        EXPECT_EQ(account_on(on_shop, "USR-X"), "<null>");
    }
    // The owner still lists the members, on the shop and through the relay.
    auto listed = tarveno::testing::http_request(shop->port(), "GET", "/api/membres", shop_owner);
    EXPECT_EQ(listed.status, 200) << listed.body;
    listed = tarveno::testing::http_request(relay->port(), "GET", "/api/membres",
                                   {{"Authorization", "Bearer " + tokens.at("MEM-OWN")}});
    EXPECT_EQ(listed.status, 200) << listed.body;
}

// A rule whose data cannot be read answers the push 500 with its support
// reference: no record of the push reaches the journal (the pushing side keeps
// them pending) and none is refused for a reason it does not have. (The view
// makes reading the cashier's role fail with an integer overflow; every other
// row still reads.)
TEST_F(MemberPush, AMemberRuleThatCannotReadItsRowsAnswers500) {
    {
        // The lease lives in its own block, so the connection goes back to the pool before the
        // relay handles the push.
        auto lease = relay->state().pool->acquire_connection();
        // Builds the view's column list from the table itself, so every name and its order are
        // kept and only "role" becomes an expression. For MEM-CAI it takes abs() of the smallest
        // 64-bit integer, -9223372036854775808, which has no positive counterpart, and SQLite
        // raises an error.
        auto columns = tarveno::testing::query_value(
            *lease, "SELECT group_concat(CASE name WHEN 'role' THEN 'CASE WHEN id=''MEM-CAI'' THEN "
                    "abs(-9223372036854775807 - 1) ELSE role END AS role' ELSE name END, ', ') FROM "
                    "pragma_table_info('memberships')");
        // The table is renamed first so that the view can take its name; queries that read
        // "memberships" then go through the view without any change to them.
        auto broken = lease->exec("ALTER TABLE memberships RENAME TO memberships_kept; CREATE VIEW memberships AS "
                                  "SELECT " + columns + " FROM memberships_kept;");
        ASSERT_TRUE(broken) << broken.error().text;
    }
    // The first record is the kind of change that an administrator gets accepted in the test
    // above. Here it must stay out of the journal along with the one about the cashier.
    const std::vector<PendingOp> ops = {
        overrides_op("SYN-seller-perms", "MEM-VEN", "USR-ADM", {{"voir_rapports", 1}}),
        membership_op("SYN-cashier-role", "MEM-CAI", membership_payload(relay_member("MEM-CAI"), "Vendeur").dump()),
    };
    Json list = Json::array();
    for (const auto& op : ops) {
        // The payload is sent as a string holding JSON, not as a nested object. Payload and origin
        // device are optional values read without a check, so only records that carry both can go
        // through this loop; a deletion with its payload reset could not.
        list.push_back({{"id", op.id}, {"commerce_id", op.commerce_id}, {"entity_type", op.entity_type},
                        {"entity_id", op.entity_id}, {"operation", op.operation}, {"payload", *op.payload},
                        {"origin_device", *op.origin_device}, {"created_at", op.created_at}});
    }
    auto r = tarveno::testing::post_json(relay->port(), "/api/sync/push", Json{{"ops", list}}.dump(),
                                         {{"Authorization", "Bearer " + tokens.at("MEM-ADM")}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("Référence à communiquer au support"), std::string::npos) << r.body;
    // The journal must be empty, not merely lack the cashier's record: a push that fails midway
    // may not leave its first record behind.
    EXPECT_TRUE(cloud.rows("sync_operations").empty());
}

}  // namespace
}  // namespace tarveno

// Member records that no route would make, pushed by a member who manages
// members or written straight into the journal: a second membership of one
// account, a removed member brought back by a reactivation in two steps,
// records about rows that the relay does not hold yet, photos that are not
// images, member records of a deleted commerce and stamps far in the past.
// The relay refuses them, every installation that pulls the journal refuses
// for good what it must, and what is refused stays refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/catalogue/images.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::membership_op;
using testing::reason_of;
using MemberRefusals = testing::RelayAndShop;

const std::string kSecondMembership = "Ce compte est déjà membre de ce commerce : un compte n'y a qu'une adhésion.";
const std::string kNotYetHere =
    "Ce membre n'est pas encore connu du relais : l'opération sera acceptée après sa synchronisation.";

Json membership(const std::string& id, const std::string& account, const std::string& role,
                const std::string& mstatus, const std::string& updated_at = now_rfc3339()) {
    return {{"account_id", account}, {"created_at", updated_at}, {"id", id},
            {"invited_by", "USR-ADM"}, {"joined_at", updated_at}, {"mstatus", mstatus},
            {"role", role},           {"updated_at", updated_at}, {"web_access", 0}};
}

PendingOp record(const std::string& op_id, const std::string& type, const std::string& entity_id,
                 const Json& payload, const std::string& operation = "upsert") {
    return PendingOp{op_id,     testing::kRelayCommerce, type, entity_id, operation, payload.dump(),
                     std::string("dev-autre"), now_rfc3339()};
}

Json account(const std::string& id, const std::string& name, const Json& phone, const Json& email,
             const std::string& updated_at = now_rfc3339()) {
    return {{"created_at", "2026-01-01T00:00:00+00:00"}, {"email", email}, {"id", id}, {"name", name},
            {"phone", phone}, {"photo_path", nullptr}, {"updated_at", updated_at}};
}

// One pushed record and the relay's verdict on it ("(acceptée)", or the
// refusal's reason).
struct PushCase {
    const char* name;
    PendingOp op;
    std::string reason;
};

std::vector<PendingOp> ops_of(const std::vector<PushCase>& cases) {
    std::vector<PendingOp> ops;
    for (const auto& c : cases) ops.push_back(c.op);
    return ops;
}

void expect_reasons(const Json& answer, const std::vector<PushCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reason_of(answer, c.op.id), c.reason) << answer.dump();
    }
}

// Members of the commerce that are not "Désactivé" and share an e-mail.
const char* kSharedEmails =
    "SELECT COUNT(*) FROM (SELECT lower(a.email) FROM memberships m JOIN accounts a ON a.id = m.account_id "
    "WHERE m.mstatus <> 'Désactivé' AND a.email IS NOT NULL GROUP BY lower(a.email) HAVING COUNT(*) > 1)";

// A cashier who signs in by phone gets a second membership: planted by an
// administrator through the relay, by a cashier who manages members for
// himself, or written straight into the journal. The relay refuses the
// pushes; the shop and the relay refuse the journal's record for good; once
// the owner has removed the cashier he holds no membership anywhere, after
// the replays of the next cycles and of a restart, and cannot sign in.
TEST_F(MemberRefusals, ASecondMembershipIsRefusedAndTheRemovedMemberStaysRemoved) {
    for (auto* server : {relay.get(), shop.get()}) {
        auto lease = server->state().pool->acquire_connection();
        testing::add_account(*lease, "USR-PHO", "Fodé", "12345678", std::nullopt, "620000050", std::nullopt);
        testing::add_membership(*lease, "MEM-PHO", "USR-PHO", testing::kRelayCommerce, "Caissier");
    }
    const PendingOp planted =
        membership_op("SYN-planted", "MEM-2ND", membership("MEM-2ND", "USR-PHO", "Administrateur", "Actif").dump());
    const PendingOp own =
        membership_op("SYN-own-2nd", "MEM-CAI2", membership("MEM-CAI2", "USR-CAI", "Administrateur", "Actif").dump());
    EXPECT_EQ(reason_of(push("MEM-ADM", planted), planted.id), kSecondMembership);
    EXPECT_EQ(reason_of(push("MEM-CAI", own), own.id), kSecondMembership);

    // An older relay, or anyone with the service key, writes them anyway.
    journal({planted, own});
    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM memberships WHERE id IN ('MEM-2ND', 'MEM-CAI2')"), "0");
        EXPECT_EQ(text_on(on_shop, "SELECT group_concat(op_id, ',') FROM (SELECT op_id FROM sync_conflicts WHERE "
                                   "kind='effet_argent_non_justifie' ORDER BY op_id)"),
                  "SYN-own-2nd,SYN-planted");
    }

    auto removed = testing::http_request(shop->port(), "POST", "/api/membres/MEM-PHO/supprimer", shop_owner);
    ASSERT_EQ(removed.status, 200) << removed.body;
    sync_both();
    for (auto* server : {shop.get(), relay.get()}) {
        auto lease = server->state().pool->acquire_connection();
        (void)sync::apply::replay_quarantine_at_startup(*lease);
    }
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM memberships WHERE account_id='USR-PHO'"), "0");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM memberships WHERE account_id='USR-CAI'"), "1");
    }
    auto login = testing::post_json(shop->port(), "/api/local/login",
                                    R"({"account_id":"USR-PHO","secret":"12345678"})");
    EXPECT_NE(login.status, 200) << login.body;
}

// The owner removes the seller and adds a new member with the seller's
// e-mail. A membership for the old account pushed "Désactivé", then "Actif"
// in the same push, is refused as the addition route refuses the e-mail; no
// two members that are not deactivated share an e-mail, and the new member
// still lists the members and pushes.
TEST_F(MemberRefusals, TheReactivationInTwoStepsMeetsTheEmailClash) {
    auto removed = testing::http_request(shop->port(), "POST", "/api/membres/MEM-VEN/supprimer", shop_owner);
    ASSERT_EQ(removed.status, 200) << removed.body;
    auto added = testing::post_json(shop->port(), "/api/membres",
                                    R"({"name":"Dior Bis","role":"Administrateur","password":"motdepasse",)"
                                    R"("phone":"620000060","email":"dior@boutique.test"})",
                                    shop_owner);
    ASSERT_EQ(added.status, 200) << added.body;
    sync_both();
    ASSERT_EQ(relay_text("SELECT COUNT(*) FROM memberships WHERE account_id='USR-VEN'"), "0");

    const std::string t1 = now_rfc3339();
    const std::string t2 = format_rfc3339(now_utc() + std::chrono::seconds(1));
    const PendingOp off = membership_op("SYN-back-off", "MEM-BACK", membership("MEM-BACK", "USR-VEN", "Vendeur",
                                                                               "Désactivé", t1).dump());
    const PendingOp on =
        membership_op("SYN-back-on", "MEM-BACK", membership("MEM-BACK", "USR-VEN", "Vendeur", "Actif", t2).dump());
    Json answer = push("MEM-ADM", {off, on});
    const std::string clash =
        "L'e-mail « dior@boutique.test » est déjà celui de Dior Bis dans ce commerce. Deux membres ne peuvent pas "
        "partager un e-mail ici : la connexion en ligne ne saurait plus lequel des deux vous êtes. Si cette "
        "personne a déjà un compte TARVENO, faites-la REJOINDRE le commerce avec le code commerce au lieu de créer "
        "un nouveau membre ; sinon, donnez-lui une autre adresse.";
    EXPECT_EQ(reason_of(answer, off.id), clash);
    EXPECT_TRUE(testing::refused(answer, on.id)) << answer.dump();

    sync_both();
    EXPECT_EQ(shop_text(kSharedEmails), "0");
    EXPECT_EQ(relay_text(kSharedEmails), "0");
    const testing::HeaderList new_member = {{"Authorization", "Bearer " + tokens.at("MEM-VEN")}};
    auto listed = testing::http_request(relay->port(), "GET", "/api/membres", new_member);
    EXPECT_EQ(listed.status, 200) << listed.body;
    Json pushed = push("MEM-VEN", std::vector<PendingOp>{});
    EXPECT_TRUE(pushed.is_object()) << pushed.dump();
}

// Two co-owners whom the shop holds and the relay does not: the first's
// membership waits in the relay's quarantine, the second's account and
// membership are in the journal, which the relay has not pulled yet. An
// administrator's records about them are refused for now; a new member of
// fresh ids is still judged as new. The shop's rows are unchanged.
TEST_F(MemberRefusals, ARecordAboutARowTheRelayDoesNotHoldIsRefusedForNow) {
    {
        auto lease = shop->state().pool->acquire_connection();
        testing::add_account(*lease, "USR-OWN2", "Kadi", "12345678", std::nullopt, "620000070", std::nullopt);
        testing::add_membership(*lease, "MEM-OWN2", "USR-OWN2", testing::kRelayCommerce, "Propriétaire");
        testing::add_account(*lease, "USR-OWN3", "Mariama", "12345678", std::nullopt, "620000080", std::nullopt);
        testing::add_membership(*lease, "MEM-OWN3", "USR-OWN3", testing::kRelayCommerce, "Propriétaire");
    }
    {
        auto lease = relay->state().pool->acquire_connection();
        auto r = lease->exec(
            "INSERT INTO sync_unknown_ops (id, commerce_id, entity_type, operation, payload, created_at, entity_id, "
            "last_error) VALUES ('SYN-own2', 'COM-1', 'membership', 'upsert', "
            "'{\"account_id\":\"USR-OWN2\",\"id\":\"MEM-OWN2\",\"role\":\"Propriétaire\"}', '2026-01-01', "
            "'MEM-OWN2', 'adhésion MEM-OWN2 en attente : compte USR-OWN2 pas encore répliqué')");
        ASSERT_TRUE(r) << r.error().text;
    }
    journal({record("SYN-acc-own3", "account", "USR-OWN3",
                    account("USR-OWN3", "Mariama", "620000080", nullptr, "2026-01-01T00:00:00+00:00")),
             membership_op("SYN-mem-own3", "MEM-OWN3",
                           membership("MEM-OWN3", "USR-OWN3", "Propriétaire", "Actif", "2026-01-01T00:00:00+00:00")
                               .dump())});

    const std::vector<PushCase> cases = {
        {"a co-owner's membership held in the relay's quarantine",
         membership_op("SYN-x-own2", "MEM-OWN2", membership("MEM-OWN2", "USR-VEN", "Vendeur", "Désactivé").dump()),
         kNotYetHere},
        {"a co-owner's membership that the relay has not pulled",
         membership_op("SYN-x-own3", "MEM-OWN3", membership("MEM-OWN3", "USR-VEN", "Vendeur", "Désactivé").dump()),
         kNotYetHere},
        {"a co-owner's account that the relay has not pulled",
         record("SYN-x-acc3", "account", "USR-OWN3", account("USR-OWN3", "Pirate", "620000999", nullptr)),
         kNotYetHere},
        {"a new account of fresh ids", record("SYN-fresh-acc", "account", "USR-FRESH",
                                              account("USR-FRESH", "Nouvelle", "620000098", nullptr)),
         "(acceptée)"},
        {"its membership",
         membership_op("SYN-fresh-mem", "MEM-FRESH", membership("MEM-FRESH", "USR-FRESH", "Caissier", "Actif").dump()),
         "(acceptée)"},
    };
    expect_reasons(push("MEM-ADM", ops_of(cases)), cases);
    auto pulled = cycle();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(shop_text("SELECT group_concat(id || '=' || account_id || '|' || role || '|' || mstatus, ' ; ') FROM "
                        "(SELECT * FROM memberships WHERE id IN ('MEM-OWN2', 'MEM-OWN3', 'MEM-FRESH') ORDER BY id)"),
              "MEM-FRESH=USR-FRESH|Caissier|Actif ; MEM-OWN2=USR-OWN2|Propriétaire|Actif ; "
              "MEM-OWN3=USR-OWN3|Propriétaire|Actif");
    EXPECT_EQ(shop_text("SELECT name || '|' || phone FROM accounts WHERE id='USR-OWN3'"), "Mariama|620000080");
}

// A cloud that cannot be asked about a row the relay does not hold leaves the
// record refused for now, never judged as new.
TEST_F(MemberRefusals, AJournalThatCannotBeAskedRefusesForNow) {
    testing::Fault down = testing::Fault::answer(503, R"({"message":"indisponible"})");
    down.matches = [](const testing::RecordedCall& call) { return call.method == "GET"; };
    cloud.set_fault("/rest/v1/sync_operations", down);
    const PendingOp fresh =
        record("SYN-fresh-acc", "account", "USR-FRESH", account("USR-FRESH", "Nouvelle", "620000098", nullptr));
    Json answer = push("MEM-ADM", fresh);
    EXPECT_EQ(reason_of(answer, fresh.id), kNotYetHere);
    cloud.clear_faults();
    answer = push("MEM-ADM", fresh);
    EXPECT_EQ(reason_of(answer, fresh.id), "(acceptée)");
}

// The photo route's check on a pushed photo, a new membership pushed
// "Désactivé" judged as the addition route judges it, and member records of
// a deleted commerce.
TEST_F(MemberRefusals, PhotosNewMembersAndDeletedCommercesAreJudgedAsTheirRoutes) {
    {
        // The account of a member removed earlier, with the seller's e-mail.
        auto lease = relay->state().pool->acquire_connection();
        testing::add_account(*lease, "USR-OLD", "Ancienne", "12345678", std::nullopt, "620000040",
                             "Dior@Boutique.test");
    }
    Json linked_photo = account("USR-CAI", "MEM-CAI", nullptr, "coumba@boutique.test");
    linked_photo["photo_path"] = "https://exemple.test/suivi.png";
    Json text_photo = linked_photo;
    text_photo["photo_path"] = "data:text/html;base64,PHNjcmlwdD4=";
    const std::string not_image(catalogue::kImageFormatRefused);
    const std::vector<PushCase> cases = {
        {"a photo that links an outside image", record("SYN-link", "account", "USR-CAI", linked_photo), not_image},
        {"a photo that is not an image", record("SYN-html", "account", "USR-CAI", text_photo), not_image},
        {"a new membership « Désactivé » with an active member's e-mail",
         membership_op("SYN-old", "MEM-OLD", membership("MEM-OLD", "USR-OLD", "Caissier", "Désactivé").dump()),
         "L'e-mail « Dior@Boutique.test » est déjà celui de MEM-VEN dans ce commerce. Deux membres ne peuvent pas "
         "partager un e-mail ici : la connexion en ligne ne saurait plus lequel des deux vous êtes. Si cette "
         "personne a déjà un compte TARVENO, faites-la REJOINDRE le commerce avec le code commerce au lieu de "
         "créer un nouveau membre ; sinon, donnez-lui une autre adresse."},
    };
    expect_reasons(push("MEM-ADM", ops_of(cases)), cases);

    {
        auto lease = relay->state().pool->acquire_connection();
        auto r = lease->exec("UPDATE commerces SET deleted=1");
        ASSERT_TRUE(r) << r.error().text;
    }
    Json seller_photo = account("USR-VEN", "MEM-VEN", nullptr, "dior@boutique.test");
    seller_photo["photo_path"] = "data:image/png;base64,iVBORw0KGgo=";
    PendingOp removal = membership_op("SYN-del-cai", "MEM-CAI", "");
    removal.operation = "delete";
    removal.payload.reset();
    const std::vector<PendingOp> deleted_commerce = {
        membership_op("SYN-role-ven", "MEM-VEN",
                      testing::membership_payload(testing::relay_member("MEM-VEN"), "Caissier").dump()),
        record("SYN-photo-ven", "account", "USR-VEN", seller_photo),
        record("SYN-perms-ven", "membership_perms", "MEM-VEN",
               Json{{"membership_id", "MEM-VEN"}, {"perms", Json::array()}}, "replace"),
        removal,
    };
    const Json answer = push("MEM-OWN", deleted_commerce);
    for (const auto& op : deleted_commerce) {
        SCOPED_TRACE(op.id);
        EXPECT_EQ(reason_of(answer, op.id), "Commerce supprimé.") << answer.dump();
    }
}

// An account, a membership and a setting written in 1700 (their records'
// stamps and their dates), pushed through the relay and pulled by the shop
// and the relay: compared with the stored rows as any old write, they change
// nothing.
TEST_F(MemberRefusals, RecordsStampedLongAgoChangeNothing) {
    for (auto* server : {relay.get(), shop.get()}) {
        auto lease = server->state().pool->acquire_connection();
        auto r = lease->exec("INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_pied', "
                             "'COM-1', 'Merci', '2026-01-01T00:00:00+00:00');"
                             "UPDATE memberships SET updated_at='2026-01-01T00:00:00+00:00'");
        ASSERT_TRUE(r) << r.error().text;
    }
    const std::string old = "1700-01-01T00:00:00Z";
    auto written_long_ago = [&](PendingOp op) {
        op.created_at = old;
        return op;
    };
    const PendingOp own_account = written_long_ago(
        record("SYN-old-acc", "account", "USR-VEN", account("USR-VEN", "MEM-VEN", nullptr, "dior@boutique.test", old)));
    Json demoted = testing::membership_payload(testing::relay_member("MEM-ADM"), "Vendeur");
    demoted["updated_at"] = old;
    const PendingOp membership_change = written_long_ago(membership_op("SYN-old-mem", "MEM-ADM", demoted.dump()));
    const PendingOp setting = written_long_ago(record(
        "SYN-old-set", "setting", "ticket_pied", Json{{"key", "ticket_pied"}, {"value", "Ancien"}, {"updated_at", old}}));
    EXPECT_TRUE(testing::accepted(push("MEM-VEN", own_account), own_account.id));
    Json answer = push("MEM-OWN", {membership_change, setting});
    EXPECT_TRUE(testing::accepted(answer, membership_change.id)) << answer.dump();
    EXPECT_TRUE(testing::accepted(answer, setting.id)) << answer.dump();

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT name || '|' || updated_at FROM accounts WHERE id='USR-VEN'").find("|1700"),
                  std::string::npos);
        EXPECT_EQ(text_on(on_shop, "SELECT role FROM memberships WHERE id='MEM-ADM'"), "Administrateur");
        EXPECT_EQ(text_on(on_shop, "SELECT value FROM settings WHERE key='ticket_pied'"), "Merci");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM sync_unknown_ops"), "0");
    }
}

}  // namespace
}  // namespace tarveno

// A removal is final. A record written after a member's removal (a stale edit
// from a device that was offline, a promotion pushed before the relay pulled
// the removal) never brings the member back, on any installation; within one
// push, a record that no installation would apply (older than the row) never
// hides a member from the e-mail rule; a person removed and added again is a
// member everywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/members/membership.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::membership_op;
using testing::reason_of;
using RemovedMembers = testing::RelayAndShop;

const std::string kRemovedText = "Ce membre a été retiré du commerce.";

std::string hours_ago(int hours) {
    return format_rfc3339(now_utc() - std::chrono::hours(hours));
}

// The e-mails that more than one active member of a commerce holds.
const char* const kSharedEmails =
    "SELECT COUNT(*) FROM (SELECT lower(a.email) FROM memberships m JOIN accounts a ON a.id = "
    "m.account_id "
    "WHERE m.mstatus = 'Actif' AND a.email IS NOT NULL GROUP BY lower(a.email) HAVING COUNT(*) > 1)";

// A member who shares the seller's e-mail, deactivated, and every
// membership dated `dated`.
void add_deactivated_twin(db::Connection& conn, const std::string& dated) {
    testing::add_account(conn, "USR-TWN", "Dior Jumelle", "12345678", std::nullopt, "620000061",
                         "Dior@Boutique.test");
    testing::add_membership(conn, "MEM-TWN", "USR-TWN", testing::kRelayCommerce, "Caissier", "Désactivé");
    auto r = db::execute(conn, "UPDATE memberships SET updated_at=?1", dated);
    ASSERT_TRUE(r) << r.error().text;
}

Json membership(const std::string& id, const std::string& account, const std::string& role,
                const std::string& mstatus, const std::string& updated_at) {
    return {{"account_id", account},
            {"created_at", "2026-01-01T00:00:00+00:00"},
            {"id", id},
            {"invited_by", "USR-OWN"},
            {"joined_at", "2026-01-01T00:00:00+00:00"},
            {"mstatus", mstatus},
            {"role", role},
            {"updated_at", updated_at},
            {"web_access", 0}};
}

sync::PendingOp removal_of(const std::string& op_id, const std::string& membership_id) {
    sync::PendingOp op = membership_op(op_id, membership_id, "");
    op.operation = "delete";
    op.payload.reset();
    return op;
}

sync::PendingOp stamped(sync::PendingOp op, const std::string& created_at) {
    op.created_at = created_at;
    return op;
}

// Restarts replay every quarantined record of both servers.
void replay_at_startup(testing::TestServer& server) {
    auto lease = server.state().pool->acquire_connection();
    (void)sync::apply::replay_quarantine_at_startup(*lease);
}

// The owner removes the cashier on the shop; a device offline since before
// then sends its promotion of the cashier, made an hour earlier, straight
// into the journal. Neither installation holds the cashier after their
// cycles and restarts, and each says why in a conflict.
TEST_F(RemovedMembers, AStaleEditInTheJournalAfterTheRemovalBringsNobodyBack) {
    auto removed = testing::http_request(shop->port(), "POST", "/api/membres/MEM-CAI/supprimer", shop_owner);
    ASSERT_EQ(removed.status, 200) << removed.body;
    sync_both();
    const sync::PendingOp promotion = stamped(
        membership_op("SYN-stale-promo", "MEM-CAI",
                      membership("MEM-CAI", "USR-CAI", "Administrateur", "Actif", hours_ago(1)).dump()),
        hours_ago(1));
    journal({promotion});
    sync_both();
    replay_at_startup(*shop);
    replay_at_startup(*relay);
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM memberships WHERE account_id='USR-CAI'"), "0");
        const std::string detail =
            text_on(on_shop, "SELECT detail FROM sync_conflicts WHERE op_id='SYN-stale-promo'");
        EXPECT_NE(detail.find("retirée du commerce"), std::string::npos) << detail;
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM sync_unknown_ops"), "0");
    }
    auto login = testing::post_json(shop->port(), "/api/local/login",
                                    R"({"account_id":"USR-CAI","secret":"12345678"})");
    EXPECT_NE(login.status, 200) << login.body;
    // Out of the quarantine, the refused record is still listed by the
    // diagnostics, at the attempt limit with its reason, and its conflict by
    // the conflict list.
    auto diagnostics = testing::http_request(shop->port(), "GET", "/api/sync/diagnostics", shop_owner);
    ASSERT_EQ(diagnostics.status, 200) << diagnostics.body;
    const Json listed = Json::parse(diagnostics.body);
    ASSERT_EQ(listed["inconnus_total"], 1) << listed.dump();
    EXPECT_EQ(listed["inconnus"][0]["id"], "SYN-stale-promo");
    EXPECT_EQ(listed["inconnus"][0]["attempts"], sync::apply::kQuarantineAttemptLimit);
    EXPECT_NE(listed["inconnus"][0]["last_error"].get<std::string>().find("retirée du commerce"),
              std::string::npos);
    auto conflicts = testing::http_request(shop->port(), "GET", "/api/conflits", shop_owner);
    ASSERT_EQ(conflicts.status, 200) << conflicts.body;
    EXPECT_NE(conflicts.body.find("CFL-effet_argent_non_justifie-SYN-stale-promo"), std::string::npos)
        << conflicts.body;
}

// The owner's removal goes through the relay from one device; before the
// relay has pulled it, an administrator's stale promotion of the same member
// comes from another device. The relay refuses it, and refuses any later
// record about the member, its overrides included, once it has pulled the
// removal; nobody holds the member.
TEST_F(RemovedMembers, AnEditPushedAfterTheRemovalIsRefusedBeforeAndAfterTheRelayPullsIt) {
    const sync::PendingOp removal = removal_of("SYN-del-cai", "MEM-CAI");
    EXPECT_EQ(reason_of(push("MEM-OWN", removal), removal.id), "(acceptée)");
    const sync::PendingOp promotion = stamped(
        membership_op("SYN-promo-cai", "MEM-CAI",
                      membership("MEM-CAI", "USR-CAI", "Administrateur", "Actif", hours_ago(1)).dump()),
        hours_ago(1));
    EXPECT_EQ(reason_of(push("MEM-ADM", promotion), promotion.id), kRemovedText);

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM memberships WHERE account_id='USR-CAI'"), "0");
    }
    const sync::PendingOp later =
        membership_op("SYN-later-cai", "MEM-CAI",
                      membership("MEM-CAI", "USR-CAI", "Vendeur", "Actif", now_rfc3339()).dump());
    sync::PendingOp overrides = membership_op(
        "SYN-perms-cai", "MEM-CAI", Json{{"membership_id", "MEM-CAI"}, {"perms", Json::array()}}.dump());
    overrides.entity_type = "membership_perms";
    overrides.operation = "replace";
    const Json answer = push("MEM-OWN", {later, overrides});
    EXPECT_EQ(reason_of(answer, later.id), kRemovedText);
    EXPECT_EQ(reason_of(answer, overrides.id), kRemovedText);
}

// One push deactivates the seller with a stamp older than the seller's row
// (no installation applies it), then brings back a member who shares the
// seller's e-mail: by a reactivation, or as a new member. The relay judges
// the second record on the seller as the installations will hold her, still
// active, and refuses it with the routes' text; a deactivation that the
// installations do apply lets the reactivation through.
TEST_F(RemovedMembers, ARecordNoInstallationAppliesNeverHidesAMemberFromTheEmailRule) {
    const std::string stored = hours_ago(1);
    for (auto* server : {relay.get(), shop.get()}) {
        auto lease = server->state().pool->acquire_connection();
        add_deactivated_twin(*lease, stored);
    }
    // Written two hours ago: its record is stamped then.
    const std::string two_hours_ago = hours_ago(2);
    sync::PendingOp stale_off =
        membership_op("SYN-ven-off-stale", "MEM-VEN",
                      membership("MEM-VEN", "USR-VEN", "Vendeur", "Désactivé", two_hours_ago).dump());
    stale_off.created_at = two_hours_ago;
    const sync::PendingOp twin_on = membership_op(
        "SYN-twn-on", "MEM-TWN", membership("MEM-TWN", "USR-TWN", "Caissier", "Actif", now_rfc3339()).dump());
    const Json new_account{
        {"created_at", now_rfc3339()}, {"email", "dior@boutique.test"}, {"id", "USR-NEW"},
        {"name", "Dior Nouvelle"},     {"phone", "620000062"},          {"photo_path", nullptr},
        {"updated_at", now_rfc3339()}};
    const sync::PendingOp account_new{
        "SYN-acc-new",      testing::kRelayCommerce,  "account",    "USR-NEW", "upsert",
        new_account.dump(), std::string("dev-autre"), now_rfc3339()};
    const sync::PendingOp membership_new =
        membership_op("SYN-mem-new", "MEM-NEW",
                      membership("MEM-NEW", "USR-NEW", "Caissier", "Actif", now_rfc3339()).dump());

    Json answer = push("MEM-ADM", {stale_off, twin_on});
    EXPECT_EQ(reason_of(answer, stale_off.id), "(acceptée)");
    EXPECT_EQ(reason_of(answer, twin_on.id), members::reactivation_email_clash_text("MEM-VEN"));
    answer = push("MEM-ADM", {stale_off, account_new, membership_new});
    EXPECT_EQ(reason_of(answer, account_new.id),
              members::new_member_email_clash_text("dior@boutique.test", "MEM-VEN"));
    EXPECT_TRUE(testing::refused(answer, membership_new.id)) << answer.dump();

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, kSharedEmails), "0");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-VEN'"), "Actif");
    }

    // A deactivation that the installations apply lets the twin come back.
    const sync::PendingOp fresh_off =
        membership_op("SYN-ven-off", "MEM-VEN",
                      membership("MEM-VEN", "USR-VEN", "Vendeur", "Désactivé", now_rfc3339()).dump());
    sync::PendingOp twin_again = twin_on;
    twin_again.id = "SYN-twn-on-2";
    answer = push("MEM-ADM", {fresh_off, twin_again});
    EXPECT_EQ(reason_of(answer, fresh_off.id), "(acceptée)");
    EXPECT_EQ(reason_of(answer, twin_again.id), "(acceptée)");
}

// The seller's membership was last written, on the relay and on the shop, by
// a record dated a year ahead of its reception by the cloud (its writer's
// clock ran ahead then), judged far: no installation lets it outrank a later
// write. One push deactivates the
// seller, then reactivates a member who shares her e-mail: the relay judges
// the reactivation on the seller as the installations will hold her,
// deactivated, and accepts it; both installations end with the seller
// deactivated and one active member of that e-mail.
TEST_F(RemovedMembers, ARowStampedBeyondWhatPeersAcceptHidesNoLaterWriteFromTheEmailRule) {
    const std::string year_ahead = format_rfc3339(now_utc() + std::chrono::hours(365 * 24));
    for (auto* server : {relay.get(), shop.get()}) {
        auto lease = server->state().pool->acquire_connection();
        add_deactivated_twin(*lease, hours_ago(1));
        auto r = db::execute(*lease, "UPDATE memberships SET updated_at=?1 WHERE id='MEM-VEN'", year_ahead);
        ASSERT_TRUE(r) << r.error().text;
        r = db::execute(
            *lease,
            "INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, "
            "written_at, record_id, far, received_at) VALUES (?1, 'membership', 'MEM-VEN', 'row', ?2, "
            "'SYN-ven-ahead', 1, ?3)",
            testing::kRelayCommerce, year_ahead, hours_ago(2));
        ASSERT_TRUE(r) << r.error().text;
    }
    const sync::PendingOp seller_off =
        membership_op("SYN-ven-off", "MEM-VEN",
                      membership("MEM-VEN", "USR-VEN", "Vendeur", "Désactivé", now_rfc3339()).dump());
    const sync::PendingOp twin_on = membership_op(
        "SYN-twn-on", "MEM-TWN", membership("MEM-TWN", "USR-TWN", "Caissier", "Actif", now_rfc3339()).dump());
    const Json answer = push("MEM-ADM", {seller_off, twin_on});
    EXPECT_EQ(reason_of(answer, seller_off.id), "(acceptée)");
    EXPECT_EQ(reason_of(answer, twin_on.id), "(acceptée)");

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-VEN'"), "Désactivé");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-TWN'"), "Actif");
        EXPECT_EQ(text_on(on_shop, kSharedEmails), "0");
    }
}

// One push writes the seller's membership twice, the first record stamped a
// year ahead but dated by a right clock (as an earlier version stamped a
// write after a stamp that far ahead), deactivating her, the second stamped
// below it. A member who shares her e-mail is then reactivated. The relay
// judges the records as the installations apply them: the first is no far
// write (its date is its writer's right clock) and outranks the second,
// which writes nothing; the seller stays deactivated, so the reactivation
// clashes with no active member and is accepted; both installations end
// with the seller deactivated and her twin active.
TEST_F(RemovedMembers, AWriteStampedAheadByARightClockEarlierInAPushIsJudgedAsTheInstallationsApplyIt) {
    for (auto* server : {relay.get(), shop.get()}) {
        auto lease = server->state().pool->acquire_connection();
        add_deactivated_twin(*lease, hours_ago(1));
    }
    const sync::PendingOp seller_off =
        stamped(membership_op("SYN-ven-off-ahead", "MEM-VEN",
                              membership("MEM-VEN", "USR-VEN", "Vendeur", "Désactivé", now_rfc3339()).dump()),
                format_rfc3339(now_utc() + std::chrono::hours(365 * 24)));
    const sync::PendingOp seller_on = membership_op(
        "SYN-ven-on", "MEM-VEN", membership("MEM-VEN", "USR-VEN", "Vendeur", "Actif", now_rfc3339()).dump());
    const sync::PendingOp twin_on = membership_op(
        "SYN-twn-on", "MEM-TWN", membership("MEM-TWN", "USR-TWN", "Caissier", "Actif", now_rfc3339()).dump());
    const Json answer = push("MEM-ADM", {seller_off, seller_on, twin_on});
    EXPECT_EQ(reason_of(answer, seller_off.id), "(acceptée)");
    EXPECT_EQ(reason_of(answer, seller_on.id), "(acceptée)");
    EXPECT_EQ(reason_of(answer, twin_on.id), "(acceptée)");

    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-VEN'"), "Désactivé");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-TWN'"), "Actif");
    }
}

// The owner of another commerce writes, in her own commerce's journal, a
// removal naming the cashier's membership. It is not this commerce's removal:
// the owner's suspension of the cashier through the relay is accepted and
// both installations hold the cashier suspended.
TEST_F(RemovedMembers, ARemovalWrittenInAnotherCommercesJournalRefusesNothingHere) {
    sync::PendingOp planted = removal_of("SYN-planted-del", "MEM-CAI");
    planted.commerce_id = "COM-AUTRE";
    journal({planted});
    const sync::PendingOp suspension = membership_op(
        "SYN-suspend-cai", "MEM-CAI",
        membership("MEM-CAI", "USR-CAI", "Caissier", "Suspendu", now_rfc3339()).dump());
    EXPECT_EQ(reason_of(push("MEM-OWN", suspension), suspension.id), "(acceptée)");
    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop, "SELECT mstatus FROM memberships WHERE id='MEM-CAI'"), "Suspendu");
    }
}

// The seller is removed on the shop, then comes back with a new membership
// of her same account: both installations hold her new membership, and her
// old one stays removed.
TEST_F(RemovedMembers, APersonRemovedAndAddedAgainIsAMemberEverywhere) {
    auto removed = testing::http_request(shop->port(), "POST", "/api/membres/MEM-VEN/supprimer", shop_owner);
    ASSERT_EQ(removed.status, 200) << removed.body;
    sync_both();
    const sync::PendingOp again =
        membership_op("SYN-ven-again", "MEM-VEN2",
                      membership("MEM-VEN2", "USR-VEN", "Vendeur", "Actif", now_rfc3339()).dump());
    EXPECT_EQ(reason_of(push("MEM-OWN", again), again.id), "(acceptée)");
    sync_both();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(text_on(on_shop,
                          "SELECT group_concat(id || '|' || role || '|' || mstatus) FROM memberships "
                          "WHERE account_id='USR-VEN'"),
                  "MEM-VEN2|Vendeur|Actif");
        EXPECT_EQ(text_on(on_shop, "SELECT COUNT(*) FROM sync_conflicts"), "0");
    }
}

}  // namespace
}  // namespace tarveno

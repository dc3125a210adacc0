// A member who manages members pushes, through the relay, the membership
// records that the member routes refuse him: the owner demoted, removed or
// stripped of a permission, his own overrides widened. The relay refuses each
// record, so after the shop and the relay pull and apply the journal the
// owner's membership and every override are as they were; an owner's change
// to an administrator and an administrator's override for a cashier still go
// through and are applied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::membership_op;
using testing::membership_payload;
using testing::relay_member;

using MemberPush = testing::RelayAndShop;

constexpr const char* kRefusal = "permission insuffisante pour ce type d'opération";

// A record that replaces the whole set of overrides of a membership.
PendingOp overrides_op(const std::string& op_id, const std::string& membership, const std::string& set_by,
                       const std::vector<std::pair<std::string, int>>& perms) {
    Json list = Json::array();
    int n = 0;
    for (const auto& [permission, granted] : perms) {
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

std::string reason_of(const Json& answer, const std::string& op_id) {
    for (const auto& r : answer.value("rejected", Json::array()))
        if (r["id"] == op_id) return r["reason"].get<std::string>();
    return "(acceptée)";
}

TEST_F(MemberPush, TheRelayRefusesWhatTheMemberRoutesRefuse) {
    auto membership_on = [&](bool on_shop, const std::string& id) {
        std::string sql = kMembershipSql + id + "'";
        return on_shop ? shop_text(sql) : relay_text(sql);
    };
    auto overrides_on = [&](bool on_shop, const std::string& id) {
        std::string sql = kOverridesSql + id + "' ORDER BY permission)";
        return on_shop ? shop_text(sql) : relay_text(sql);
    };
    const std::string owner_before = membership_on(true, "MEM-OWN");
    ASSERT_EQ(owner_before, "Propriétaire|Actif|1");

    Json demoted = membership_payload(relay_member("MEM-OWN"), "Administrateur");
    PendingOp removal = membership_op("SYN-removal", "MEM-OWN", "");
    removal.operation = "delete";
    removal.payload.reset();
    PendingOp own_removal = membership_op("SYN-own-removal", "MEM-ADM", "");
    own_removal.operation = "delete";
    own_removal.payload.reset();
    struct Case {
        const char* name;
        std::string pusher;
        PendingOp op;
    };
    const std::vector<Case> cases = {
        {"the owner demoted by an administrator", "MEM-ADM", membership_op("SYN-demote", "MEM-OWN", demoted.dump())},
        {"the owner overwritten by a payload of one date", "MEM-ADM",
         membership_op("SYN-tiny", "MEM-OWN", Json{{"updated_at", now_rfc3339()}}.dump())},
        {"the owner's membership deleted", "MEM-ADM", removal},
        {"the administrator's own membership deleted", "MEM-ADM", own_removal},
        {"an override that denies the owner the management of members", "MEM-ADM",
         overrides_op("SYN-owner-perms", "MEM-OWN", "USR-ADM", {{"gerer_utilisateurs", 0}})},
        {"a cashier who manages members widens his own overrides", "MEM-CAI",
         overrides_op("SYN-own-perms", "MEM-CAI", "USR-CAI",
                      {{"gerer_utilisateurs", 1}, {"voir_rapports", 1}, {"transferts_tresorerie", 1}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json answer = push(c.pusher, c.op);
        EXPECT_EQ(reason_of(answer, c.op.id), kRefusal) << answer.dump();
    }

    // Controls: an administrator's override for the cashier, then the owner's
    // change to the administrator.
    PendingOp cashier_perms =
        overrides_op("SYN-cashier-perms", "MEM-CAI", "USR-ADM", {{"gerer_utilisateurs", 1}, {"voir_rapports", 1}});
    Json answer = push("MEM-ADM", cashier_perms);
    EXPECT_TRUE(testing::accepted(answer, cashier_perms.id)) << answer.dump();
    Json changed = membership_payload(relay_member("MEM-ADM"), "Responsable des ventes");
    changed["mstatus"] = "Suspendu";
    PendingOp owner_change = membership_op("SYN-owner-change", "MEM-ADM", changed.dump());
    answer = push("MEM-OWN", owner_change);
    EXPECT_TRUE(testing::accepted(answer, owner_change.id)) << answer.dump();

    auto shop_pulled = cycle();
    ASSERT_TRUE(shop_pulled) << shop_pulled.error();
    auto relay_pulled = relay_cycle();
    ASSERT_TRUE(relay_pulled) << relay_pulled.error();
    for (bool on_shop : {true, false}) {
        SCOPED_TRACE(on_shop ? "shop" : "relay");
        EXPECT_EQ(membership_on(on_shop, "MEM-OWN"), owner_before);
        EXPECT_EQ(overrides_on(on_shop, "MEM-OWN"), "");
        EXPECT_EQ(overrides_on(on_shop, "MEM-CAI"), "gerer_utilisateurs=1,voir_rapports=1");
        EXPECT_EQ(membership_on(on_shop, "MEM-ADM"), "Responsable des ventes|Suspendu|1");
    }
}

}  // namespace
}  // namespace tarveno

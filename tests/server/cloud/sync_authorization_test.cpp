// Which pushed change records a member may originate.
#include "server/cloud/sync_authorization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/sync/apply/payload.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

class SyncAuthorizationTest : public ::testing::Test {
  protected:
    testing::TestDb db;
    void SetUp() override {
        auto& c = db.conn();
        testing::add_commerce(c, "C1", "Boutique");
        const std::vector<std::pair<std::string, std::string>> members = {
            {"OWN", "Propriétaire"}, {"ADM", "Administrateur"},        {"VEN", "Vendeur"},
            {"CPT", "Comptable"},    {"GST", "Gestionnaire de stock"}, {"CAI", "Caissier"}};
        for (const auto& [id, role] : members) {
            testing::add_account(c, "USR-" + id, id, std::nullopt);
            testing::add_membership(c, "MEM-" + id, "USR-" + id, "C1", role);
        }
        testing::add_account(c, "USR-OFF", "Off", std::nullopt);
        testing::add_membership(c, "MEM-OFF", "USR-OFF", "C1", "Propriétaire", "Désactivé");
    }
    bool allowed(const std::string& who, const std::string& role, const std::string& type,
                 const std::string& op, std::optional<std::string> payload) {
        // The entity id is the payload's own id when it names one, as every
        // capture writes it.
        std::string entity_id = "E-1";
        if (payload) {
            auto doc = sync::apply::parse_payload(*payload);
            if (doc && doc->is_object() && doc->contains("id") && (*doc)["id"].is_string())
                entity_id = (*doc)["id"].get<std::string>();
            if (doc && doc->is_object() && doc->contains("key") && (*doc)["key"].is_string() && type == "setting")
                entity_id = (*doc)["key"].get<std::string>();
        }
        return authorize_sync_op(db.conn(), "MEM-" + who, role, type, entity_id, op, payload);
    }
};

TEST_F(SyncAuthorizationTest, Decisions) {
    struct Case {
        std::string who, role, type, op;
        std::optional<std::string> payload;
        bool expected;
    };
    const std::string owner = "Propriétaire", admin = "Administrateur", seller = "Vendeur",
                      accountant = "Comptable", stock = "Gestionnaire de stock", cashier = "Caissier";
    std::vector<Case> cases = {
        // Memberships: the owner role and one's own membership.
        {"ADM", admin, "membership", "upsert", R"({"id":"MEM-X","role":"Propriétaire"})", false},
        {"OWN", owner, "membership", "upsert", R"({"id":"MEM-X","role":"Propriétaire"})", true},
        {"OWN", owner, "membership", "upsert", R"({"id":"MEM-OWN","role":"Caissier"})", false},
        // A delete is judged like every other change of a membership.
        {"OWN", owner, "membership", "delete", R"({"id":"MEM-OWN"})", false},
        {"OWN", owner, "membership", "delete", R"({"id":"MEM-OFF"})", true},
        {"ADM", admin, "membership", "delete", R"({"id":"MEM-OFF"})", false},
        // A payload that the appliers would not read is never passed on.
        {"ADM", admin, "membership", "upsert", "not json", false},
        {"OWN", owner, "client", "insert", "\xEF\xBB\xBF{}", false},
        {"VEN", seller, "membership", "upsert", R"({"id":"MEM-X"})", false},
        // The country and internal settings.
        {"OWN", owner, "commerce_pays", "upsert", R"({})", false},
        {"OWN", owner, "setting", "upsert", R"({"key":"_cloud_email"})", false},
        {"OWN", owner, "setting", "upsert", R"({"key":"devise"})", true},
        {"OWN", owner, "setting", "delete", std::nullopt, false},
        {"OWN", owner, "setting", "upsert", R"({"key":""})", true},
        // Money movements by root type.
        {"CAI", cashier, "cash_movement", "insert", R"({"root_type":"manual"})", true},
        {"VEN", seller, "cash_movement", "insert", R"({"root_type":"manual"})", false},
        {"OWN", owner, "cash_movement", "insert", R"({"root_type":"inconnu"})", false},
        {"OWN", owner, "cash_movement", "insert", R"({"root_type":""})", false},
        {"OWN", owner, "treasury_movement", "insert",
         R"({"treasury_movements":[{"root_type":"manual"},{"root_type":"sale"}]})", true},
        {"CAI", cashier, "treasury_movement", "insert",
         R"({"treasury_movements":[{"root_type":"manual"},{"root_type":"sale"}]})", false},
        {"OWN", owner, "treasury_movement", "insert", R"({"treasury_movements":[]})", false},
        {"OWN", owner, "treasury_movement", "insert", R"({})", false},
        {"OWN", owner, "treasury_movement", "insert", R"({"treasury_movements":[{"x":1}]})", false},
        // Deletions.
        {"CPT", accountant, "product", "delete", std::nullopt, false},
        {"GST", stock, "product", "delete", std::nullopt, true},
        // Business types and the rest.
        {"VEN", seller, "quote", "upsert", R"({})", true},
        {"VEN", seller, "sale", "insert", R"({})", true},
        {"VEN", seller, "product", "upsert", R"({})", false},
        {"OFF", owner, "audit", "insert", R"({})", true},
        {"OFF", owner, "sale", "insert", R"({})", false},
        {"ADM", admin, "alert_rule", "upsert", R"({})", true},
        {"VEN", seller, "alert_rule", "upsert", R"({})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.who, c.role, c.type, c.op, c.payload), c.expected)
            << c.who << " " << c.type << " " << c.op << " " << c.payload.value_or("(none)");
    }
}

TEST_F(SyncAuthorizationTest, OverrideRemovesADefaultKey) {
    testing::set_override(db.conn(), "MEM-VEN", "creer_vente", false);
    EXPECT_FALSE(allowed("VEN", "Vendeur", "sale", "insert", R"({})"));
}

// A membership whose role cannot be read is never taken for one that anyone
// may change: its records are refused. (The view makes reading the cashier's
// role fail with an integer overflow; the pusher's own rows still read.)
TEST_F(SyncAuthorizationTest, AMembershipThatCannotBeReadRefusesItsRecords) {
    struct Record {
        std::string type, op;
        std::optional<std::string> payload;
    };
    const std::vector<Record> records = {
        {"membership", "upsert", R"({"id":"MEM-CAI","role":"Vendeur"})"},
        {"membership", "delete", R"({"id":"MEM-CAI"})"},
        {"membership_perms", "replace", R"({"membership_id":"MEM-CAI","perms":[]})"},
    };
    auto pushed = [&](const Record& r) {
        return authorize_sync_op(db.conn(), "MEM-ADM", "Administrateur", r.type, "MEM-CAI", r.op, r.payload);
    };
    for (const auto& r : records) EXPECT_TRUE(pushed(r)) << r.type << " " << r.op;
    auto broken = db.conn().exec(
        "ALTER TABLE memberships RENAME TO memberships_kept;"
        "CREATE VIEW memberships AS SELECT id, commerce_id, mstatus, CASE WHEN id='MEM-CAI' "
        "THEN abs(-9223372036854775807 - 1) ELSE role END AS role FROM memberships_kept;");
    ASSERT_TRUE(broken) << broken.error().text;
    for (const auto& r : records) EXPECT_FALSE(pushed(r)) << r.type << " " << r.op;
}

// The push check gives a membership record the verdict that the member
// routes give the same change: for each pusher, target and change, the route's
// core operation runs on a fresh database (accepted, or refused with a
// permission or validation error) and the push check judges the record that
// the change makes.
TEST(SyncAuthorizationRoutesTest, MembershipRecordsGetTheRoutesVerdicts) {
    struct Member {
        std::string id, role;
    };
    // A second owner, so that the first is never the last active one.
    const std::vector<Member> staff = {{"OWN", "Propriétaire"}, {"OWN2", "Propriétaire"},
                                       {"ADM", "Administrateur"}, {"ADM2", "Administrateur"},
                                       {"CAI", "Caissier"},      {"CAI2", "Caissier"},
                                       {"VEN", "Vendeur"}};
    auto role_of = [&](const std::string& id) {
        for (const auto& m : staff)
            if (m.id == id) return m.role;
        return std::string();
    };
    // Pushers: an owner, an administrator, a cashier granted the management
    // of members, a seller. Targets: one's own membership or another's.
    const std::vector<std::string> pushers = {"OWN", "ADM", "CAI", "VEN"};
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"sa propre adhésion", ""}, {"un propriétaire", "OWN2"}, {"un administrateur", "ADM2"}, {"un caissier", "CAI2"}};

    using Route = std::function<Status(db::Connection&, const MemberContext&, const std::string&)>;
    struct Change {
        std::string name;
        Route route;
        std::string entity_type, operation;
        // The record's payload for the target (none for a delete).
        std::function<std::optional<std::string>(const std::string& target)> payload;
    };
    auto membership = [&](const std::string& target, const std::string& role, const std::string& mstatus,
                          int web_access = 0) {
        return nlohmann::json{{"account_id", "USR-" + target}, {"id", "MEM-" + target}, {"mstatus", mstatus},
                              {"role", role}, {"updated_at", now_rfc3339()}, {"web_access", web_access}}
            .dump();
    };
    const std::vector<Change> changes = {
        {"rôle",
         [](db::Connection& c, const MemberContext& who, const std::string& t) {
             return members::change_member_role(c, who, {t, "Vendeur"});
         },
         "membership", "upsert", [&](const std::string& t) { return membership(t, "Vendeur", "Actif"); }},
        {"nomination de propriétaire",
         [](db::Connection& c, const MemberContext& who, const std::string& t) {
             return members::change_member_role(c, who, {t, "Propriétaire"});
         },
         "membership", "upsert", [&](const std::string& t) { return membership(t, "Propriétaire", "Actif"); }},
        {"statut",
         [](db::Connection& c, const MemberContext& who, const std::string& t) {
             return members::set_member_status(c, who, {t, "Suspendu"});
         },
         "membership", "upsert", [&](const std::string& t) { return membership(t, role_of(t), "Suspendu"); }},
        {"accès web",
         [](db::Connection& c, const MemberContext& who, const std::string& t) -> Status {
             TV_TRY(require_permission(c, who, PermissionKey::ManageUsers));
             return members::check_web_access_change(c, who, t);
         },
         "membership", "upsert", [&](const std::string& t) { return membership(t, role_of(t), "Actif", 1); }},
        {"retrait",
         [](db::Connection& c, const MemberContext& who, const std::string& t) {
             return members::remove_member(c, who, t);
         },
         "membership", "delete", [](const std::string&) { return std::nullopt; }},
        {"permission",
         [](db::Connection& c, const MemberContext& who, const std::string& t) {
             return members::set_permission_override(c, who, {t, "voir_rapports", true});
         },
         "membership_perms", "replace",
         [](const std::string& t) {
             return nlohmann::json{{"membership_id", "MEM-" + t},
                                   {"perms", {{{"granted", 1}, {"id", "PRM-" + t}, {"permission", "voir_rapports"},
                                               {"set_at", now_rfc3339()}, {"set_by", nullptr}}}}}
                 .dump();
         }},
    };

    int accepted = 0, refused = 0;
    for (const auto& pusher : pushers) {
        for (const auto& [target_name, other] : targets) {
            const std::string target = other.empty() ? pusher : other;
            for (const auto& change : changes) {
                SCOPED_TRACE(pusher + " (" + role_of(pusher) + "), " + target_name + ", " + change.name);
                testing::TestDb db;
                auto& c = db.conn();
                testing::add_commerce(c, "C1", "Boutique");
                for (const auto& m : staff) {
                    testing::add_account(c, "USR-" + m.id, m.id, std::nullopt);
                    testing::add_membership(c, "MEM-" + m.id, "USR-" + m.id, "C1", m.role);
                }
                testing::set_override(c, "MEM-CAI", "gerer_utilisateurs", true);
                const std::string role = role_of(pusher);
                const std::string entity_id = "MEM-" + target;
                bool pushed = authorize_sync_op(c, "MEM-" + pusher, role, change.entity_type, entity_id,
                                                change.operation, change.payload(target));
                MemberContext who{"USR-" + pusher, "MEM-" + pusher, "C1", role, pusher, "Boutique"};
                Status routed = change.route(c, who, entity_id);
                if (!routed && !routed.error().is(ErrorKind::Permission) &&
                    !routed.error().is(ErrorKind::Validation)) {
                    ADD_FAILURE() << "la route échoue autrement : " << routed.error().text;
                    continue;
                }
                EXPECT_EQ(pushed, routed.has_value()) << (routed ? "" : routed.error().text);
                (routed ? accepted : refused)++;
            }
        }
    }
    // Both verdicts occur for every pusher who manages members.
    EXPECT_GT(accepted, 20);
    EXPECT_GT(refused, 20);
}

TEST(SyncAuthorizationPureTest, KnownTypesAndSettingKeys) {
    for (const char* t : {"poste", "membership_perms", "sale", "stock_adjustment", "audit", "commerce_pays",
                          "sync_conflict", "treasury_movement"}) {
        EXPECT_TRUE(is_known_entity_type(t)) << t;
    }
    EXPECT_FALSE(is_known_entity_type("alert_rule"));
    EXPECT_FALSE(is_known_entity_type("Sale"));
    EXPECT_TRUE(setting_key_is_internal(std::nullopt));
    EXPECT_TRUE(setting_key_is_internal(std::string("[1]")));
    EXPECT_TRUE(setting_key_is_internal(std::string(R"({"key":5})")));
    EXPECT_FALSE(setting_key_is_internal(std::string(R"({"key":""})")));
    EXPECT_FALSE(setting_key_is_internal(std::string(R"({"key":"a_b"})")));
    EXPECT_FALSE(sync_op_permission("cash_movement", "autre"));
    EXPECT_EQ(sync_op_permission("treasury_movement", "manual")->size(), 2u);
    EXPECT_TRUE(business_permissions_for_op("inconnu").empty());
    EXPECT_EQ(business_permissions_for_op("attachment").size(), 13u);
}

}  // namespace
}  // namespace tarveno

// Which pushed change records a member may originate.
#include "server/cloud/sync_authorization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
        {"OWN", owner, "membership", "delete", R"({"id":"MEM-OWN"})", true},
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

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
#include "core/base/text.hpp"
#include "core/catalogue/photos.hpp"
#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/members/pins.hpp"
#include "core/sync/apply/payload.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/push_check.hpp"
#include "tests/support/image_data.hpp"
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
        // An account held here without a membership: a new membership's.
        testing::add_account(c, "USR-X", "X", std::nullopt);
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
        return testing::authorize_sync_op(db.conn(), "MEM-" + who, role, type, entity_id, op, payload);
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
        {"ADM", admin, "membership", "upsert", R"({"account_id":"USR-X","id":"MEM-X","role":"Propriétaire"})", false},
        {"OWN", owner, "membership", "upsert", R"({"account_id":"USR-X","id":"MEM-X","role":"Propriétaire"})", true},
        // A new membership whose account is not held here (nor pushed before it).
        {"OWN", owner, "membership", "upsert", R"({"account_id":"USR-Y","id":"MEM-X","role":"Caissier"})", false},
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
        return testing::authorize_sync_op(db.conn(), "MEM-ADM", "Administrateur", r.type, "MEM-CAI", r.op, r.payload);
    };
    for (const auto& r : records) EXPECT_TRUE(pushed(r)) << r.type << " " << r.op;
    auto broken = db.conn().exec(
        "ALTER TABLE memberships RENAME TO memberships_kept;"
        "CREATE VIEW memberships AS SELECT id, commerce_id, account_id, mstatus, CASE WHEN id='MEM-CAI' "
        "THEN abs(-9223372036854775807 - 1) ELSE role END AS role FROM memberships_kept;");
    ASSERT_TRUE(broken) << broken.error().text;
    for (const auto& r : records) EXPECT_FALSE(pushed(r)) << r.type << " " << r.op;
    // The relay's verdict is the read's error (its push answers 500), never a
    // refusal of rights nor a pass.
    const MemberContext admin{"USR-ADM", "MEM-ADM", "C1", "Administrateur", "ADM", "Boutique"};
    for (const auto& r : records) {
        PushedMemberRows earlier;
        auto doc = sync::apply::read_record_payload(r.type, "MEM-CAI", r.payload);
        ASSERT_TRUE(doc);
        auto verdict = judge_sync_op(db.conn(), admin, r.type, "MEM-CAI", r.op, *doc, earlier);
        EXPECT_FALSE(verdict) << r.type << " " << r.op;
    }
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
    // A second owner, so that the first is never the last active one. The
    // accountant is granted the settings by an override (not the management
    // of members); the second administrator loses the management of members
    // to an override.
    const std::vector<Member> staff = {{"OWN", "Propriétaire"}, {"OWN2", "Propriétaire"},
                                       {"ADM", "Administrateur"}, {"ADM2", "Administrateur"},
                                       {"CAI", "Caissier"},      {"CAI2", "Caissier"},
                                       {"VEN", "Vendeur"},       {"CPT", "Comptable"},
                                       {"ADR", "Administrateur"}};
    auto role_of = [&](const std::string& id) {
        for (const auto& m : staff)
            if (m.id == id) return m.role;
        return std::string();
    };
    auto phone_of = [&](const std::string& id) {
        for (size_t i = 0; i < staff.size(); ++i)
            if (staff[i].id == id) return "62000000" + std::to_string(i);
        return std::string();
    };
    // Pushers: an owner, an administrator, a cashier granted the management
    // of members, a seller. Targets: one's own membership or another's.
    const std::vector<std::string> pushers = {"OWN", "ADM", "CAI", "VEN", "CPT", "ADR"};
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
    // The account as the capture writes it, with one field changed (or
    // removed, for a null value).
    auto account = [&](const std::string& target, const std::string& key, const nlohmann::json& value) {
        nlohmann::json a{{"created_at", "2026-01-01T00:00:00+00:00"}, {"email", target + "@boutique.test"},
                         {"id", "USR-" + target}, {"name", target}, {"phone", phone_of(target)},
                         {"photo_path", nullptr}, {"updated_at", now_rfc3339()}};
        if (value.is_null()) {
            a.erase(key);
        } else {
            a[key] = value;
        }
        return a.dump();
    };
    // No route changes an existing account's name, phone or e-mail.
    auto no_route = [](db::Connection&, const MemberContext&, const std::string&) -> Status {
        return fail(CoreError::permission("aucune route"));
    };
    const std::string photo = "data:image/png;base64," + testing::base64(testing::png_bytes(1, 1));
    auto role_change = [&](const std::string& name, const std::string& role) {
        return Change{name,
                      [role](db::Connection& c, const MemberContext& who, const std::string& t) {
                          return members::change_member_role(c, who, {t, role});
                      },
                      "membership", "upsert", [&, role](const std::string& t) { return membership(t, role, "Actif"); }};
    };
    const std::vector<Change> changes = {
        role_change("rôle « Propriétaire » suivi d'un blanc", "Propriétaire "),
        role_change("rôle vide", ""),
        role_change("promotion administrateur", "Administrateur"),
        {"photo du compte",
         [photo](db::Connection& c, const MemberContext& who, const std::string& t) {
             return catalogue::save_entity_photo(c, who, {"account", "USR-" + t.substr(4), photo});
         },
         "account", "upsert", [&](const std::string& t) { return account(t, "photo_path", photo); }},
        {"nom du compte", no_route, "account", "upsert",
         [&](const std::string& t) { return account(t, "name", "Autre nom"); }},
        {"téléphone du compte", no_route, "account", "upsert",
         [&](const std::string& t) { return account(t, "phone", "699999999"); }},
        {"compte sans téléphone", no_route, "account", "upsert",
         [&](const std::string& t) { return account(t, "phone", nullptr); }},
        {"e-mail du compte", no_route, "account", "upsert",
         [&](const std::string& t) { return account(t, "email", "autre@boutique.test"); }},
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
                    testing::add_account(c, "USR-" + m.id, m.id, std::nullopt, std::nullopt, phone_of(m.id),
                                         m.id + "@boutique.test");
                    testing::add_membership(c, "MEM-" + m.id, "USR-" + m.id, "C1", m.role);
                }
                testing::set_override(c, "MEM-CAI", "gerer_utilisateurs", true);
                testing::set_override(c, "MEM-CPT", "modifier_parametres", true);
                testing::set_override(c, "MEM-ADR", "gerer_utilisateurs", false);
                const std::string role = role_of(pusher);
                const std::string entity_id = (change.entity_type == "account" ? "USR-" : "MEM-") + target;
                bool pushed = testing::authorize_sync_op(c, "MEM-" + pusher, role, change.entity_type, entity_id,
                                                change.operation, change.payload(target));
                MemberContext who{"USR-" + pusher, "MEM-" + pusher, "C1", role, pusher, "Boutique"};
                Status routed = change.route(c, who, "MEM-" + target);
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

// The staff of the tables below: two owners, two administrators, a cashier
// who manages members by an override, a seller, an accountant granted the
// settings by an override, an administrator whose management of members an
// override revokes, and three members who cannot act: one deactivated, two
// suspended (the second with the seller's e-mail written in other capitals).
struct Staffed {
    testing::TestDb db;
    struct Member {
        std::string id, role, mstatus, email;
    };
    const std::vector<Member> staff = {
        {"OWN", "Propriétaire", "Actif", "own@boutique.test"},   {"OWN2", "Propriétaire", "Actif", "own2@boutique.test"},
        {"ADM", "Administrateur", "Actif", "adm@boutique.test"}, {"CAI", "Caissier", "Actif", "cai@boutique.test"},
        {"VEN", "Vendeur", "Actif", "ven@boutique.test"},        {"CPT", "Comptable", "Actif", "cpt@boutique.test"},
        {"ADR", "Administrateur", "Actif", "adr@boutique.test"}, {"OFF", "Caissier", "Désactivé", "off@boutique.test"},
        {"SUS", "Caissier", "Suspendu", "sus@boutique.test"},    {"TWN", "Caissier", "Suspendu", "VEN@Boutique.test"},
    };
    const std::vector<std::string> pushers = {"OWN", "ADM", "CAI", "VEN", "CPT", "ADR"};
    Staffed() {
        auto& c = db.conn();
        testing::add_commerce(c, "C1", "Boutique");
        for (size_t i = 0; i < staff.size(); ++i) {
            const auto& m = staff[i];
            testing::add_account(c, "USR-" + m.id, m.id, std::nullopt, std::nullopt,
                                 "62100000" + std::to_string(i), m.email);
            testing::add_membership(c, "MEM-" + m.id, "USR-" + m.id, "C1", m.role, m.mstatus);
        }
        testing::set_override(c, "MEM-CAI", "gerer_utilisateurs", true);
        testing::set_override(c, "MEM-CPT", "modifier_parametres", true);
        testing::set_override(c, "MEM-ADR", "gerer_utilisateurs", false);
    }
    std::string role_of(const std::string& id) const {
        for (const auto& m : staff)
            if (m.id == id) return m.role;
        return {};
    }
    MemberContext context(const std::string& id) const {
        return MemberContext{"USR-" + id, "MEM-" + id, "C1", role_of(id), id, "Boutique"};
    }
    bool manages_members(const std::string& id) {
        return has_permission(db.conn(), "MEM-" + id, role_of(id), PermissionKey::ManageUsers);
    }
    // The verdicts of the records, judged in order as one push. The cloud
    // journal holds no record of the rows that the relay does not hold,
    // unless `journal_knows_them`.
    std::vector<std::optional<std::string>> judge(const std::string& pusher,
                                                  const std::vector<sync::PendingOp>& records,
                                                  bool journal_knows_them = false) {
        PushedMemberRows pushed =
            journal_knows_them ? PushedMemberRows{} : testing::rows_with_empty_journal(db.conn(), records);
        std::vector<std::optional<std::string>> out;
        for (const auto& op : records) {
            auto doc = sync::apply::read_record_payload(op.entity_type, op.entity_id, op.payload);
            EXPECT_TRUE(doc);
            if (!doc) return out;
            auto verdict = judge_sync_op(db.conn(), context(pusher), op.entity_type, op.entity_id, op.operation,
                                         *doc, pushed);
            EXPECT_TRUE(verdict) << verdict.error().text;
            out.push_back(verdict ? *verdict : std::optional<std::string>("(erreur)"));
        }
        return out;
    }
};

sync::PendingOp record(const std::string& type, const std::string& entity_id, const nlohmann::json& payload) {
    return sync::PendingOp{"SYN-" + entity_id, "C1", type, entity_id, "upsert", payload.dump(), std::nullopt,
                           now_rfc3339()};
}

// The route's verdict against the push's: the same acceptance; where the
// route refuses a member who manages members with a text of its own, the push
// gives that text.
void expect_same_verdict(const Status& routed, const std::vector<std::optional<std::string>>& pushed,
                         bool manager) {
    bool accepted = true;
    std::string reasons;
    for (const auto& v : pushed) {
        if (v) {
            accepted = false;
            reasons += *v + " / ";
        }
    }
    if (!routed && !routed.error().is(ErrorKind::Permission) && !routed.error().is(ErrorKind::Validation)) {
        ADD_FAILURE() << "la route échoue autrement : " << routed.error().text;
        return;
    }
    EXPECT_EQ(accepted, routed.has_value()) << (routed ? "" : routed.error().text) << " | " << reasons;
    if (!routed && manager && routed.error().is(ErrorKind::Validation)) {
        EXPECT_NE(reasons.find(routed.error().text), std::string::npos) << reasons;
    }
}

// A new member pushed as the addition route writes it (its account, then its
// membership) gets the route's verdict: the rights, the role words, the
// contact, the phone used by another account and the e-mail of another member
// who is not deactivated.
TEST(SyncAuthorizationRoutesTest, NewMemberRecordsGetTheRoutesVerdicts) {
    struct Case {
        std::string name;
        members::AddMemberInput input;
    };
    auto input = [](std::string name, std::string role, std::optional<std::string> phone,
                    std::optional<std::string> email) {
        return members::AddMemberInput{std::move(name), std::move(role), "motdepasse", std::move(phone),
                                       std::move(email), std::nullopt};
    };
    const std::vector<Case> cases = {
        {"un nouveau membre", input("Nouvelle", "Caissier", "630000001", "nouvelle@boutique.test")},
        {"sans e-mail", input("Nouvelle", "Vendeur", "630000001", std::nullopt)},
        {"l'e-mail d'un membre actif", input("Nouvelle", "Caissier", "630000001", "ven@BOUTIQUE.test")},
        {"l'e-mail d'un membre suspendu", input("Nouvelle", "Caissier", std::nullopt, "sus@boutique.test")},
        {"l'e-mail d'un membre désactivé", input("Nouvelle", "Caissier", std::nullopt, "off@boutique.test")},
        {"le téléphone d'un autre compte", input("Nouvelle", "Caissier", "621000004", std::nullopt)},
        {"un propriétaire", input("Nouvelle", "Propriétaire", "630000001", std::nullopt)},
        {"un rôle suivi d'un blanc", input("Nouvelle", "Caissier ", "630000001", std::nullopt)},
        {"un rôle vide", input("Nouvelle", "", "630000001", std::nullopt)},
        {"un nom vide", input("  ", "Caissier", "630000001", std::nullopt)},
        {"ni téléphone ni e-mail", input("Nouvelle", "Caissier", std::nullopt, std::nullopt)},
        {"une adresse sans arobase", input("Nouvelle", "Caissier", std::nullopt, "nouvelle.boutique.test")},
    };
    const Staffed probe;
    int accepted = 0, refused = 0;
    for (const auto& pusher : probe.pushers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(pusher + ", " + c.name);
            Staffed s;
            // The rows that the route would write, as their records carry them.
            auto trimmed = [](const std::optional<std::string>& t) -> nlohmann::json {
                if (!t || trim_unicode(*t).empty()) return nullptr;
                return trim_unicode(*t);
            };
            nlohmann::json account{{"created_at", now_rfc3339()}, {"email", trimmed(c.input.email)},
                                   {"id", "USR-NEW"},          {"name", trim_unicode(c.input.name)},
                                   {"phone", trimmed(c.input.phone)}, {"photo_path", nullptr},
                                   {"updated_at", now_rfc3339()}};
            nlohmann::json membership{{"account_id", "USR-NEW"},  {"created_at", now_rfc3339()},
                                      {"id", "MEM-NEW"},         {"invited_by", "USR-" + pusher},
                                      {"joined_at", now_rfc3339()}, {"mstatus", "Actif"},
                                      {"role", c.input.role},    {"updated_at", now_rfc3339()},
                                      {"web_access", 0}};
            auto pushed = s.judge(pusher, {record("account", "USR-NEW", account),
                                           record("membership", "MEM-NEW", membership)});
            auto routed = members::check_new_member(s.db.conn(), s.context(pusher), c.input);
            Status route_status = routed ? Status{} : Status(std::unexpected(routed.error()));
            expect_same_verdict(route_status, pushed, s.manages_members(pusher));
            (routed ? accepted : refused)++;
        }
    }
    EXPECT_GT(accepted, 5);
    EXPECT_GT(refused, 20);
}

// A suspended member made active again (by a record that says "Actif", or by
// one without status, which the applier writes as "Actif") gets the status
// route's verdict, e-mail shared with an active member included; a member's
// own account with nothing but a new time (a code PIN of his own) passes as
// the route that changes one's own PIN lets it.
TEST(SyncAuthorizationRoutesTest, ReactivationsAndOwnAccountsGetTheRoutesVerdicts) {
    const Staffed probe;
    for (const auto& pusher : probe.pushers) {
        for (const std::string target : {"SUS", "TWN", "OFF"}) {
            for (bool with_status : {true, false}) {
                SCOPED_TRACE(pusher + " réactive " + target + (with_status ? "" : " (sans statut)"));
                Staffed s;
                nlohmann::json membership{{"account_id", "USR-" + target}, {"id", "MEM-" + target},
                                          {"role", "Caissier"},           {"updated_at", now_rfc3339()},
                                          {"web_access", 0}};
                if (with_status) membership["mstatus"] = "Actif";
                auto pushed = s.judge(pusher, {record("membership", "MEM-" + target, membership)});
                Status routed = members::set_member_status(s.db.conn(), s.context(pusher), {"MEM-" + target, "Actif"});
                expect_same_verdict(routed, pushed, s.manages_members(pusher));
            }
        }
        SCOPED_TRACE(pusher + " change son propre code PIN");
        Staffed s;
        const std::string account_id = "USR-" + pusher;
        auto stored = db::query_text(s.db.conn(), "SELECT phone || '|' || email FROM accounts WHERE id='" + account_id + "'");
        ASSERT_TRUE(stored && *stored);
        const std::string phone = (*stored)->substr(0, (*stored)->find('|'));
        const std::string email = (*stored)->substr((*stored)->find('|') + 1);
        nlohmann::json account{{"created_at", nullptr}, {"email", email},      {"id", account_id},
                               {"name", pusher},        {"phone", phone},      {"photo_path", nullptr},
                               {"updated_at", now_rfc3339()}};
        auto pushed = s.judge(pusher, {record("account", account_id, account)});
        auto checked = members::check_own_pin(s.db.conn(), account_id, "C1", "86420975");
        ASSERT_TRUE(checked);
        Status routed = members::store_own_pin(s.db.conn(), account_id, "C1", *checked, "empreinte");
        expect_same_verdict(routed, pushed, s.manages_members(pusher));
    }
}

// Two new members of one push share an e-mail (in other capitals), or a
// phone: the second is judged against the first as the addition route judges
// it against a member already added.
TEST(SyncAuthorizationRoutesTest, ARecordIsJudgedAfterTheEarlierRecordsOfItsPush) {
    struct Case {
        std::string name;
        std::optional<std::string> first_phone, first_email, second_phone, second_email;
    };
    const std::vector<Case> cases = {
        {"le même e-mail", std::nullopt, "jumelle@boutique.test", std::nullopt, "Jumelle@Boutique.test"},
        {"le même téléphone", "630000001", std::nullopt, "630000001", std::nullopt},
        {"des contacts distincts", "630000001", "une@boutique.test", "630000002", "autre@boutique.test"},
    };
    auto account = [](const std::string& id, const std::string& name, const std::optional<std::string>& phone,
                      const std::optional<std::string>& email) {
        return nlohmann::json{{"created_at", now_rfc3339()},
                              {"email", email ? nlohmann::json(*email) : nlohmann::json(nullptr)},
                              {"id", id},
                              {"name", name},
                              {"phone", phone ? nlohmann::json(*phone) : nlohmann::json(nullptr)},
                              {"photo_path", nullptr},
                              {"updated_at", now_rfc3339()}};
    };
    auto membership = [](const std::string& id, const std::string& account_id) {
        return nlohmann::json{{"account_id", account_id}, {"id", id},         {"mstatus", "Actif"},
                              {"role", "Caissier"},       {"updated_at", now_rfc3339()}, {"web_access", 0}};
    };
    for (const std::string pusher : {"OWN", "ADM"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(pusher + ", " + c.name);
            Staffed s;
            auto pushed = s.judge(pusher, {record("account", "USR-A", account("USR-A", "Première", c.first_phone,
                                                                                c.first_email)),
                                           record("membership", "MEM-A", membership("MEM-A", "USR-A")),
                                           record("account", "USR-B", account("USR-B", "Seconde", c.second_phone,
                                                                                c.second_email)),
                                           record("membership", "MEM-B", membership("MEM-B", "USR-B"))});
            ASSERT_EQ(pushed.size(), 4u);
            EXPECT_EQ(pushed[0], std::nullopt);
            EXPECT_EQ(pushed[1], std::nullopt);
            // The route: the first member added, then the second checked.
            const MemberContext who = s.context(pusher);
            members::AddMemberInput first{"Première", "Caissier", "motdepasse", c.first_phone, c.first_email,
                                          std::nullopt};
            auto checked = members::check_new_member(s.db.conn(), who, first);
            ASSERT_TRUE(checked);
            auto secrets = members::hash_new_member_secrets(*checked);
            ASSERT_TRUE(secrets);
            ASSERT_TRUE(members::insert_new_member(s.db.conn(), who, *checked, *secrets));
            auto second = members::check_new_member(
                s.db.conn(), who, {"Seconde", "Caissier", "motdepasse", c.second_phone, c.second_email, std::nullopt});
            std::vector<std::optional<std::string>> second_records(pushed.begin() + 2, pushed.end());
            expect_same_verdict(second ? Status{} : Status(std::unexpected(second.error())), second_records, true);
        }
    }
}

// No route makes a second membership of an account; a member who comes back
// "Désactivé" then "Actif" in one push is judged as the addition route
// judges a new member, whatever status the first record carries.
TEST(SyncAuthorizationRoutesTest, SecondMembershipsAndTwoStepReturnsGetTheRoutesVerdicts) {
    auto membership = [](const std::string& id, const std::string& account, const std::string& mstatus,
                         const std::string& at) {
        return nlohmann::json{{"account_id", account}, {"id", id}, {"mstatus", mstatus}, {"role", "Caissier"},
                              {"updated_at", at}, {"web_access", 0}};
    };
    const std::string t1 = now_rfc3339();
    const std::string t2 = format_rfc3339(now_utc() + std::chrono::seconds(1));
    const Status no_route = fail(CoreError::permission("aucune route"));
    const Staffed probe;
    for (const auto& pusher : probe.pushers) {
        for (const std::string target : {"CAI", "SUS", "OFF", "OWN2"}) {
            SCOPED_TRACE(pusher + ", une seconde adhésion pour " + target);
            Staffed s;
            auto pushed = s.judge(pusher, {record("membership", "MEM-2ND",
                                                  membership("MEM-2ND", "USR-" + target, "Actif", t1))});
            expect_same_verdict(no_route, pushed, false);
            if (s.manages_members(pusher)) {
                EXPECT_EQ(pushed.at(0), std::string(kSecondMembershipText));
            }
        }
        // The account of a removed member, with the e-mail of an active, a
        // suspended or a deactivated member, or a fresh one.
        for (const std::string email : {"ven@boutique.test", "SUS@boutique.test", "off@boutique.test",
                                        "seule@boutique.test"}) {
            SCOPED_TRACE(pusher + ", retour en deux temps avec " + email);
            Staffed s;
            testing::add_account(s.db.conn(), "USR-BACK", "Back", std::nullopt, std::nullopt, std::nullopt, email);
            auto pushed =
                s.judge(pusher, {record("membership", "MEM-BACK", membership("MEM-BACK", "USR-BACK", "Désactivé", t1)),
                                 record("membership", "MEM-BACK", membership("MEM-BACK", "USR-BACK", "Actif", t2))});
            auto routed = members::check_new_member(s.db.conn(), s.context(pusher),
                                                    {"Back", "Caissier", "motdepasse", std::nullopt, email, std::nullopt});
            expect_same_verdict(routed ? Status{} : Status(std::unexpected(routed.error())), pushed,
                                s.manages_members(pusher));
        }
    }
}

// A membership or an account that the relay does not hold while its id is
// known (its record waits in the relay's quarantine, or is in the journal
// that the relay has not pulled yet) is never judged as a new row: the push
// never accepts what the route refuses on the installation that holds the
// row, and refuses for now what the route accepts.
TEST(SyncAuthorizationRoutesTest, UnheldTargetsAreNeverJudgedAsNewRows) {
    const Status no_route = fail(CoreError::permission("aucune route"));
    const Staffed probe;
    for (const auto& pusher : probe.pushers) {
        for (const std::string target : {"OWN2", "ADM", "CAI"}) {
            for (bool in_quarantine : {true, false}) {
                SCOPED_TRACE(pusher + ", " + target + (in_quarantine ? " en quarantaine" : " dans le journal"));
                Staffed holder;
                Staffed relay;
                const std::string membership_id = "MEM-" + target, account_id = "USR-" + target;
                auto removed = relay.db.conn().exec(
                    "DELETE FROM membership_permissions WHERE membership_id='" + membership_id +
                    "'; DELETE FROM memberships WHERE id='" + membership_id + "'; DELETE FROM accounts WHERE id='" +
                    account_id + "';");
                ASSERT_TRUE(removed) << removed.error().text;
                if (in_quarantine) {
                    auto held = relay.db.conn().exec(
                        "INSERT INTO sync_unknown_ops (id, commerce_id, entity_type, operation, payload, created_at, "
                        "entity_id) VALUES ('SYN-m', 'C1', 'membership', 'upsert', '{}', '2026-01-01', '" +
                        membership_id + "'), ('SYN-a', 'C1', 'account', 'upsert', '{}', '2026-01-01', '" +
                        account_id + "')");
                    ASSERT_TRUE(held) << held.error().text;
                }
                nlohmann::json demoted{{"account_id", "USR-VEN"}, {"id", membership_id}, {"mstatus", "Désactivé"},
                                       {"role", "Vendeur"},      {"updated_at", now_rfc3339()}, {"web_access", 0}};
                auto pushed = relay.judge(pusher, {record("membership", membership_id, demoted)}, !in_quarantine);
                Status routed = members::change_member_role(holder.db.conn(), holder.context(pusher),
                                                            {membership_id, "Vendeur"});
                ASSERT_EQ(pushed.size(), 1u);
                EXPECT_TRUE(pushed[0].has_value());
                if (routed && relay.manages_members(pusher)) {
                    EXPECT_EQ(pushed[0], std::string(kPushNotYetHeldText));
                }

                nlohmann::json renamed{{"created_at", "2026-01-01T00:00:00+00:00"}, {"email", nullptr},
                                       {"id", account_id}, {"name", "Autre nom"}, {"phone", "699999999"},
                                       {"photo_path", nullptr}, {"updated_at", now_rfc3339()}};
                pushed = relay.judge(pusher, {record("account", account_id, renamed)}, !in_quarantine);
                expect_same_verdict(no_route, pushed, false);
            }
        }
    }
}

// Within one push, a record that no installation applies (no newer than the
// row, or stamped too far ahead) leaves the rows as they were for the records
// after it: a deactivation so stamped never lets a member who shares the
// deactivated member's e-mail come back, by a reactivation or as a new
// member; one that the installations apply does.
TEST(SyncAuthorizationRoutesTest, ARecordTheAppliersSkipLeavesTheRowsAsTheyWere) {
    const std::string stored = format_rfc3339(now_utc() - std::chrono::hours(1));
    struct Stamp {
        const char* name;
        std::string updated_at;
        bool applied;
    };
    const std::vector<Stamp> stamps = {
        {"plus ancienne que la ligne", format_rfc3339(now_utc() - std::chrono::hours(2)), false},
        {"celle de la ligne", stored, false},
        {"72 h en avance", format_rfc3339(now_utc() + std::chrono::hours(72)), false},
        {"plus récente que la ligne", now_rfc3339(), true},
    };
    auto deactivation = [](const std::string& target, const std::string& role, const std::string& at) {
        return record("membership", "MEM-" + target,
                      nlohmann::json{{"account_id", "USR-" + target},
                                     {"id", "MEM-" + target},
                                     {"mstatus", "Désactivé"},
                                     {"role", role},
                                     {"updated_at", at},
                                     {"web_access", 0}});
    };
    const nlohmann::json reactivated{{"account_id", "USR-TWN"},     {"id", "MEM-TWN"},
                                     {"mstatus", "Actif"},          {"role", "Caissier"},
                                     {"updated_at", now_rfc3339()}, {"web_access", 0}};
    const nlohmann::json new_account{{"created_at", now_rfc3339()},
                                     {"email", "Cai@boutique.test"},
                                     {"id", "USR-NEW"},
                                     {"name", "Nouvelle"},
                                     {"phone", nullptr},
                                     {"photo_path", nullptr},
                                     {"updated_at", now_rfc3339()}};
    const nlohmann::json new_membership{{"account_id", "USR-NEW"},     {"id", "MEM-NEW"},
                                        {"mstatus", "Actif"},          {"role", "Caissier"},
                                        {"updated_at", now_rfc3339()}, {"web_access", 0}};
    for (const std::string pusher : {"OWN", "ADM"}) {
        for (const auto& stamp : stamps) {
            {
                SCOPED_TRACE(pusher + ", VEN désactivée à une date " + stamp.name + ", puis TWN réactivée");
                Staffed s;
                ASSERT_TRUE(db::execute(s.db.conn(), "UPDATE memberships SET updated_at=?1", stored));
                auto pushed = s.judge(pusher, {deactivation("VEN", "Vendeur", stamp.updated_at),
                                               record("membership", "MEM-TWN", reactivated)});
                ASSERT_EQ(pushed.size(), 2u);
                EXPECT_EQ(pushed[0], std::nullopt);
                EXPECT_EQ(pushed[1], stamp.applied ? std::nullopt
                                                   : std::optional<std::string>(
                                                         members::reactivation_email_clash_text("VEN")));
            }
            SCOPED_TRACE(pusher + ", CAI désactivée à une date " + stamp.name + ", puis un nouveau membre");
            Staffed s;
            ASSERT_TRUE(db::execute(s.db.conn(), "UPDATE memberships SET updated_at=?1", stored));
            auto pushed = s.judge(pusher, {deactivation("CAI", "Caissier", stamp.updated_at),
                                           record("account", "USR-NEW", new_account),
                                           record("membership", "MEM-NEW", new_membership)});
            ASSERT_EQ(pushed.size(), 3u);
            EXPECT_EQ(pushed[0], std::nullopt);
            EXPECT_EQ(pushed[1], stamp.applied
                                     ? std::nullopt
                                     : std::optional<std::string>(
                                           members::new_member_email_clash_text("Cai@boutique.test", "CAI")));
            EXPECT_EQ(pushed[2].has_value(), !stamp.applied);
        }
    }
}

// A membership removed here (by the removal route, or by a pulled removal)
// is refused for good, whoever pushes about it and whatever the stamp: its
// membership record and its overrides get the removal's text.
TEST(SyncAuthorizationRoutesTest, ARemovedMembershipIsRefusedWhateverTheRecord) {
    const nlohmann::json edit{{"account_id", "USR-CAI"},
                              {"id", "MEM-CAI"},
                              {"mstatus", "Actif"},
                              {"role", "Vendeur"},
                              {"updated_at", format_rfc3339(now_utc() + std::chrono::hours(1))},
                              {"web_access", 0}};
    const nlohmann::json overrides{{"membership_id", "MEM-CAI"}, {"perms", nlohmann::json::array()}};
    for (const std::string pusher : {"OWN", "OWN2", "ADM"}) {
        SCOPED_TRACE(pusher);
        Staffed s;
        ASSERT_TRUE(members::remove_member(s.db.conn(), s.context("OWN"), "MEM-CAI"));
        sync::PendingOp perms = record("membership_perms", "MEM-CAI", overrides);
        perms.operation = "replace";
        auto pushed = s.judge(pusher, {record("membership", "MEM-CAI", edit), perms});
        ASSERT_EQ(pushed.size(), 2u);
        EXPECT_EQ(pushed[0], std::string(kRemovedMemberText));
        EXPECT_EQ(pushed[1], std::string(kRemovedMemberText));
    }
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

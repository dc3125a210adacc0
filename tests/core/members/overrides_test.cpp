// Permission overrides: the labelled list of a member's 22 permissions and the
// setting, withdrawing and clearing of one override.
#include <gtest/gtest.h>

#include "core/auth/permissions.hpp"
#include "core/members/overrides.hpp"
#include "tests/core/members/members_fixture.hpp"

namespace tarveno {
namespace {

using members::PermissionOverrideInput;

// Runs the listing, setting, withdrawing and clearing of permission overrides against the
// fixture's database, then reads the tables back with SQL. An override is one row of
// membership_permissions: granted 1 gives the permission, 0 withdraws it, and no row leaves the
// role's default in force. A successful change also leaves a record in sync_operations, so the
// tests look at both tables. The refusal and rollback tests expect neither table to keep anything
// from a failed call.
class Overrides : public testing::MembersTest {};

TEST_F(Overrides, ListHas22LinesInCatalogueOrder) {
    // The three rows cover three situations for a seller: voir_ventes repeats the role default,
    // voir_stock grants what the role lacks, and creer_vente withdraws what the role has.
    exec(
        "INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES "
        "('P1', 'MBR-V', 'voir_ventes', 1), ('P2', 'MBR-V', 'voir_stock', 1), ('P3', 'MBR-V', 'creer_vente', "
        "0)");
    auto lines = members::get_member_permissions(conn(), admin, "MBR-V");
    ASSERT_TRUE(lines) << lines.error().text;
    ASSERT_EQ(lines->size(), 22u);
    // The fixed indexes used below (0, 1, 5, 11, 15, 20) mean something only because position i is
    // proved here to hold kPermissionKeys[i].
    for (size_t i = 0; i < lines->size(); ++i) EXPECT_EQ((*lines)[i].key, kPermissionKeys[i]);
    const auto& first = (*lines)[0];  // equal to the role default, still an override
    EXPECT_EQ(first.label, "Voir les ventes");
    EXPECT_EQ(first.group, "Ventes & caisse");
    EXPECT_TRUE(first.role_default && first.effective && first.overridden);
    EXPECT_TRUE((*lines)[1].role_default && !(*lines)[1].effective && (*lines)[1].overridden);
    EXPECT_TRUE(!(*lines)[5].role_default && (*lines)[5].effective && (*lines)[5].overridden);
    // No row was inserted for this key, so the effective value falls back to the role default and
    // the line is not marked as overridden.
    EXPECT_TRUE(!(*lines)[15].role_default && !(*lines)[15].effective && !(*lines)[15].overridden);
    EXPECT_EQ((*lines)[11].label, "Ajuster la trésorerie (dépôt / retrait / correction)");
    EXPECT_EQ((*lines)[11].group, "Finances");
    EXPECT_EQ((*lines)[20].label, "Convertir un devis en vente");
    EXPECT_EQ((*lines)[20].group, "Devis");

    // A role that is none of the seven has no default; an inactive member still has a list.
    add("X", "Stagiaire", "Suspendu");
    lines = members::get_member_permissions(conn(), owner, "MBR-X");
    ASSERT_TRUE(lines);
    // MBR-X has no override rows either, so nothing can make a permission effective once the role
    // default is false.
    for (const auto& l : *lines) EXPECT_FALSE(l.role_default || l.effective) << l.key;

    // A membership of another commerce and one that does not exist give the same kind of error.
    for (const char* id : {"MBR-Z", "MBR-none"}) {
        auto r = members::get_member_permissions(conn(), owner, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    }
    EXPECT_EQ(members::get_member_permissions(conn(), seller, "MBR-V").error().kind, ErrorKind::Permission);
}

TEST_F(Overrides, SetWithdrawAndClear) {
    // Folds the member's rows into one string, so a comparison checks their number and their
    // values at once. group_concat gives NULL over no rows, which COALESCE turns into an empty
    // string.
    auto read = [&] {
        return text(
            "SELECT COALESCE(group_concat(permission || '=' || granted, ','), '') FROM "
            "membership_permissions WHERE membership_id='MBR-V'");
    };
    // The third field has three states: true grants, false withdraws, and nullopt removes the
    // override so that the role default applies again.
    ASSERT_TRUE(members::set_permission_override(conn(), owner, {"MBR-V", "voir_stock", true}));
    // Kept to prove further down that changing the value updates this row instead of deleting it
    // and inserting another.
    std::string id = text("SELECT id FROM membership_permissions WHERE membership_id='MBR-V'");
    EXPECT_TRUE(id.starts_with("PRM-"));
    EXPECT_EQ(text("SELECT set_by FROM membership_permissions"), "USR-O");
    ASSERT_TRUE(members::set_permission_override(conn(), admin, {"MBR-V", "voir_stock", false}));
    EXPECT_EQ(read(), "voir_stock=0");
    EXPECT_EQ(text("SELECT id FROM membership_permissions"), id);  // changed in place
    EXPECT_EQ(text("SELECT set_by FROM membership_permissions"), "USR-A");
    ASSERT_TRUE(members::set_permission_override(conn(), owner, {"MBR-V", "voir_stock", std::nullopt}));
    // Clearing deletes the row. A row left with granted 0 would read "voir_stock=0" and would
    // still withdraw the permission.
    EXPECT_EQ(read(), "");
    // Clearing what does not exist succeeds and still sends the set.
    ASSERT_TRUE(members::set_permission_override(conn(), owner, {"MBR-V", "voir_stock", std::nullopt}));
    // The four successful calls above (grant, withdraw, clear, clear again) leave one record each.
    // The entity is the membership, not the single override row, which is why the clearing of a
    // missing row can still be recorded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='membership_perms' AND "
                    "entity_id='MBR-V' AND operation='replace'"),
              4);

    // An override withdrawing a permission from an owner is honoured.
    add("O2", "Propriétaire");
    // The target is a second owner, because a caller may not change their own permissions.
    ASSERT_TRUE(members::set_permission_override(conn(), owner, {"MBR-O2", "voir_ventes", false}));
    EXPECT_FALSE(has_permission(conn(), "MBR-O2", "Propriétaire", PermissionKey::ViewSales));
}

TEST_F(Overrides, RefusalsInTheirOrderWriteNothing) {
    struct Case {
        const char* name;
        MemberContext* caller;
        PermissionOverrideInput input;
        ErrorKind kind;
        std::string text;
    };
    // Inputs that break two rules show which check comes first. MBR-A with "nope" is both the
    // admin's own membership and an unknown key, and the message is about the former; MBR-Z with
    // "nope" reports the key, so the membership is looked up later. Keys are matched exactly, with
    // no trimming or change of case.
    Case cases[] = {
        {"self before the key",
         &admin,
         {"MBR-A", "nope", true},
         ErrorKind::Permission,
         "Vous ne pouvez pas modifier vos propres permissions."},
        {"key in another case",
         &owner,
         {"MBR-V", "Voir_Stock", true},
         ErrorKind::Validation,
         "Permission inconnue."},
        {"key with spaces",
         &owner,
         {"MBR-V", " voir_stock", true},
         ErrorKind::Validation,
         "Permission inconnue."},
        {"key before the membership",
         &owner,
         {"MBR-Z", "nope", true},
         ErrorKind::Validation,
         "Permission inconnue."},
        {"membership of another commerce", &owner, {"MBR-Z", "voir_stock", true}, ErrorKind::NotFound, ""},
        {"no permission",
         &seller,
         {"MBR-A", "voir_stock", true},
         ErrorKind::Permission,
         "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = members::set_permission_override(conn(), *c.caller, c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // Counted over the whole tables, so a row written by one of the refused cases would show here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);

    // Comes last because the flag would affect the cases above. The input is otherwise valid, so
    // the deleted commerce alone explains the refusal.
    exec("UPDATE commerces SET deleted=1 WHERE id='C1'");
    EXPECT_EQ(members::set_permission_override(conn(), owner, {"MBR-V", "voir_stock", true}).error().text,
              "Commerce supprimé.");
}

TEST_F(Overrides, OverrideAndItsChangeRecordStandOrFallTogether) {
    // From here on the recording of changes fails, so the override itself is valid and only its
    // record can break the call. The row must be rolled back with it.
    fail_captures();
    auto r = members::set_permission_override(conn(), owner, {"MBR-V", "voir_stock", true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions"), 0);
    // A rollback that left the transaction open would affect whatever uses the connection next.
    EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace tarveno

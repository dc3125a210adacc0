/*
 * Checks what a role may do by default and how a membership's status and its own overrides change
 * that answer. The first two tests need no database: they hold kGrid against the permission
 * functions, first by catalogue position and then by role. The fixture tests write a membership
 * and override rows, then put the same question to require_permission and has_permission. Together
 * the cases fix the precedence: status first, then an override, then the role's default. The last
 * test covers a status that cannot be read at all.
 */
#include "core/auth/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::add_account;
using testing::add_commerce;
using testing::add_membership;
using testing::set_override;

// The default grid, one row per key in catalogue order; columns: Propriétaire,
// Administrateur, Responsable des ventes, Caissier, Vendeur, Gestionnaire de
// stock, Comptable.
struct GridRow {
    const char* key;
    const char* grants;  // "x" granted, "." not
};
// The row number is the PermissionKey value, so a new key needs its row at the same position as in
// the catalogue. In voir_stock, "xxx..x." grants the key to the first three roles and to the
// sixth.
const GridRow kGrid[] = {
    {"voir_ventes", "xxxxx.."},           {"creer_vente", "xxxxx.."},
    {"annuler_vente", "xxx...."},         {"ouvrir_fermer_caisse", "xxxx..."},
    {"vente_a_credit", "xxxx..."},        {"voir_stock", "xxx..x."},
    {"gerer_produits", "xx...x."},        {"ajuster_stock", "xx...x."},
    {"gerer_inventaire", "xx...x."},      {"voir_tresorerie", "xx....x"},
    {"transferts_tresorerie", "xx....x"}, {"ajuster_tresorerie", "xx....x"},
    {"paiement_fournisseur", "xx....x"},  {"gerer_depenses", "xx....x"},
    {"voir_rapports", "xxx..xx"},         {"gerer_utilisateurs", "xx....."},
    {"modifier_parametres", "xx....."},   {"voir_devis", "xxxxx.."},
    {"creer_devis", "xxxxx.."},           {"modifier_devis", "xxx...."},
    {"convertir_devis", "xxxx..."},       {"annuler_devis", "xxx...."},
};
// Must stay in the column order of kGrid, because the same index picks a name here and a character
// of grants.
const char* kRoles[] = {"Propriétaire", "Administrateur", "Responsable des ventes",
                        "Caissier",     "Vendeur",        "Gestionnaire de stock",
                        "Comptable"};

TEST(Permissions, CatalogueOrderAndIndex) {
    // The loop indexes kGrid up to kPermissionCount, so the sizes have to agree first; with a row
    // too few it would read past the end.
    ASSERT_EQ(std::size(kGrid), kPermissionCount);
    for (uint8_t i = 0; i < kPermissionCount; ++i) {
        EXPECT_EQ(permission_key_text(static_cast<PermissionKey>(i)), kGrid[i].key);
        EXPECT_EQ(permission_index(kGrid[i].key), i);
    }
    EXPECT_EQ(permission_index("voir_ventes"), 0);
    EXPECT_EQ(permission_index("annuler_devis"), 21);
    // The lookup is exact: another case, a trailing blank or a missing last letter gives
    // kNoPermission and not the nearest key.
    for (const char* other : {"", "Voir_ventes", "VOIR_VENTES", "voir_ventes ", "voir_vente"}) {
        EXPECT_EQ(permission_index(other), kNoPermission) << other;
    }
}

TEST(Permissions, DefaultGrantsOfEveryRole) {
    for (size_t r = 0; r < std::size(kRoles); ++r) {
        for (uint8_t i = 0; i < kPermissionCount; ++i) {
            bool expected = kGrid[i].grants[r] == 'x';
            EXPECT_EQ(role_grants_by_default(kRoles[r], static_cast<PermissionKey>(i)), expected)
                << kRoles[r] << " / " << kGrid[i].key;
        }
    }
    // Masks as written for the roles.
    EXPECT_EQ(role_default_mask("Responsable des ventes"), 0x3E403Fu);
    // Bit i stands for key i. Caissier has an x in rows 0, 1, 3 and 4, which gives 0x1B, and in
    // rows 17, 18 and 20, which gives 0x160000.
    EXPECT_EQ(role_default_mask("Caissier"), 0x16001Bu);
    EXPECT_EQ(role_default_mask("Vendeur"), 0x60003u);
    EXPECT_EQ(role_default_mask("Gestionnaire de stock"), 0x41E0u);
    EXPECT_EQ(role_default_mask("Comptable"), 0x7E00u);
    // Any other text, a different case or stray blanks included, has nothing.
    for (const char* other : {"", "propriétaire", "PROPRIÉTAIRE", "Propriétaire ", " Caissier", "Gérant"}) {
        for (uint8_t i = 0; i < kPermissionCount; ++i) {
            EXPECT_FALSE(role_grants_by_default(other, static_cast<PermissionKey>(i))) << other;
        }
    }
}

class PermissionCheck : public ::testing::Test {
  protected:
    // Writes no membership, so that a test can go without one or choose its status and role.
    void SetUp() override {
        add_commerce(db.conn(), "COM-1", "Boutique");
        add_account(db.conn(), "USR-1", "Awa", std::nullopt);
    }
    // The membership id is fixed, so the earlier row must be gone before a second call in the same
    // test.
    void member(const std::string& mstatus, const std::string& role = "Vendeur") {
        add_membership(db.conn(), "MBR-1", "USR-1", "COM-1", role, mstatus);
    }
    testing::TestDb db;
};

TEST_F(PermissionCheck, StatusAndOverridesDecide) {
    struct Case {
        const char* name;
        const char* mstatus;  // nullptr: no membership row
        // Handed to the check as the caller's role. The stored row keeps member's default,
        // "Vendeur", whatever stands here.
        const char* role;
        PermissionKey key;
        // Empty writes no row; true grants the key and false withholds it, against the role's
        // default if need be.
        std::optional<bool> override_row;
        std::optional<std::string> refusal;  // nullopt: granted
    };
    // A suspended member stays refused even with an override of true, so status outranks
    // overrides. With status "Actif" an override wins both ways: it gives a Vendeur annuler_vente
    // and takes voir_rapports from a Propriétaire. An unknown role has no defaults, yet an
    // override can still grant it a key. The status is compared with its case, and the refusal
    // quotes it as stored.
    const Case cases[] = {
        {"no row",
         nullptr,
         "Propriétaire",
         PermissionKey::ViewSales,
         {},
         "Accès refusé — votre compte est Désactivé."},
        {"suspended",
         "Suspendu",
         "Propriétaire",
         PermissionKey::ViewSales,
         {},
         "Accès refusé — votre compte est Suspendu."},
        {"lower-case actif",
         "actif",
         "Propriétaire",
         PermissionKey::ViewSales,
         {},
         "Accès refusé — votre compte est actif."},
        {"suspended with override", "Suspendu", "Vendeur", PermissionKey::ViewSales, true,
         "Accès refusé — votre compte est Suspendu."},
        {"role default refuses",
         "Actif",
         "Vendeur",
         PermissionKey::CancelSale,
         {},
         "Permission « annuler_vente » refusée pour le rôle « Vendeur »"},
        {"role default grants", "Actif", "Vendeur", PermissionKey::CreateSale, {}, std::nullopt},
        {"override grants", "Actif", "Vendeur", PermissionKey::CancelSale, true, std::nullopt},
        {"override withholds from owner", "Actif", "Propriétaire", PermissionKey::ViewReports, false,
         "Permission « voir_rapports » refusée pour le rôle « Propriétaire »"},
        {"override withholds from admin", "Actif", "Administrateur", PermissionKey::EditSettings, false,
         "Permission « modifier_parametres » refusée pour le rôle « Administrateur »"},
        {"unknown role, no override",
         "Actif",
         "vendeur",
         PermissionKey::ViewSales,
         {},
         "Permission « voir_ventes » refusée pour le rôle « vendeur »"},
        {"unknown role, override", "Actif", "vendeur", PermissionKey::ViewSales, true, std::nullopt},
        {"override true matching default", "Actif", "Comptable", PermissionKey::ViewTreasury, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that MBR-1 can be inserted again and no old
        // override decides this case.
        ASSERT_TRUE(db.conn().exec("DELETE FROM membership_permissions; DELETE FROM memberships;"));
        if (c.mstatus) member(c.mstatus);
        if (c.override_row) {
            set_override(db.conn(), "MBR-1", std::string(permission_key_text(c.key)), *c.override_row);
        }
        auto r = require_permission(db.conn(), "MBR-1", c.role, c.key);
        // Both functions must give the same answer, since one caller may test with has_permission
        // and another act on require_permission.
        EXPECT_EQ(has_permission(db.conn(), "MBR-1", c.role, c.key), r.has_value());
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Permission);
            EXPECT_EQ(r.error().text, *c.refusal);
        } else {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // touched on a granted result.
            EXPECT_TRUE(r) << r.error().text;
        }
    }
}

TEST_F(PermissionCheck, OverrideOfOneKeyLeavesTheOthers) {
    member("Actif", "Comptable");
    set_override(db.conn(), "MBR-1", "voir_tresorerie", false);
    set_override(db.conn(), "MBR-1", "voir_stock", true);
    for (uint8_t i = 0; i < kPermissionCount; ++i) {
        auto key = static_cast<PermissionKey>(i);
        // Comptable has keys 9 to 14 by default. The override of false removes 9 (voir_tresorerie)
        // and the override of true adds 5 (voir_stock), which leaves 5 and 10 to 14.
        bool expected = (i >= 9 && i <= 14 && i != 9) || i == 5;
        EXPECT_EQ(has_permission(db.conn(), "MBR-1", "Comptable", key), expected) << int(i);
    }
    // The check reads the role given by the caller, not the stored one.
    EXPECT_TRUE(has_permission(db.conn(), "MBR-1", "Propriétaire", PermissionKey::ManageUsers));
}

TEST_F(PermissionCheck, UnreadableStatusRefusesWithTheDatabaseError) {
    // A database without the table: the status read fails, and the refusal
    // says so instead of calling the account deactivated.
    testing::TempDir dir;
    // Declared after dir, so the connection is destroyed before the directory that holds its file.
    auto conn = db::Connection::open(dir.file("empty.db")).value();
    auto r = require_permission(*conn, "MBR-1", "Propriétaire", PermissionKey::ViewSales);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace tarveno

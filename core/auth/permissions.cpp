/*
 * Decides whether a member may do something: a status of 'Actif' comes first, then the member's
 * own override, then the default mask of the role. The value of a PermissionKey is at once its
 * index in kPermissionKeys and its bit in the masks, so the three must keep the same order. The
 * database stores the key's text, while callers pass its number.
 */
#include "core/auth/permissions.hpp"

#include <string>

namespace tarveno {

const std::array<std::string_view, kPermissionCount> kPermissionKeys = {
    "voir_ventes",          "creer_vente",     "annuler_vente",         "ouvrir_fermer_caisse",
    "vente_a_credit",       "voir_stock",      "gerer_produits",        "ajuster_stock",
    "gerer_inventaire",     "voir_tresorerie", "transferts_tresorerie", "ajuster_tresorerie",
    "paiement_fournisseur", "gerer_depenses",  "voir_rapports",         "gerer_utilisateurs",
    "modifier_parametres",  "voir_devis",      "creer_devis",           "modifier_devis",
    "convertir_devis",      "annuler_devis",
};

std::string_view permission_key_text(PermissionKey key) {
    auto i = static_cast<uint8_t>(key);
    return i < kPermissionCount ? kPermissionKeys[i] : std::string_view{};
}

uint8_t permission_index(std::string_view text) {
    for (uint8_t i = 0; i < kPermissionCount; ++i) {
        if (kPermissionKeys[i] == text) return i;
    }
    return kNoPermission;
}

uint32_t role_default_mask(std::string_view role) {
    // Bits 0 to 21 set: 0x3FFFFF.
    constexpr uint32_t kAll = (1u << kPermissionCount) - 1;
    if (role == kRoleOwner || role == kRoleAdministrator) return kAll;
    if (role == "Responsable des ventes") return 0x3E403F;
    // 0x1B sets bits 0, 1, 3 and 4, and 0x160000 sets bits 17, 18 and 20: view, create and credit
    // sales, open and close the cash, and view, create and convert quotes.
    if (role == "Caissier") return 0x16001B;
    if (role == "Vendeur") return 0x60003;
    if (role == "Gestionnaire de stock") return 0x41E0;
    if (role == "Comptable") return 0x7E00;
    return 0;
}

bool role_grants_by_default(std::string_view role, PermissionKey key) {
    auto i = static_cast<uint8_t>(key);
    // An index outside the catalogue holds nothing, and the shift below stays under 32 bits.
    if (i >= kPermissionCount) return false;
    return (role_default_mask(role) >> i) & 1u;
}

Status require_permission(db::Connection& conn, std::string_view membership_id, std::string_view role,
                          PermissionKey key) {
    // Status: no row or a value that is not a text counts as deactivated; a
    // failed read is the database error.
    std::string status = "Désactivé";
    {
        db::Stmt st = conn.prepare("SELECT mstatus FROM memberships WHERE id=?1");
        st.bind(1, membership_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row && st.type(0) == db::ColType::Text) status = st.text(0);
    }
    if (status != "Actif")
        return fail(CoreError::permission("Accès refusé — votre compte est " + status + "."));

    std::string_view key_text = permission_key_text(key);
    // Empty means no row, so the role decides; a stored 0 is a refusal that beats the role, even
    // for an owner.
    std::optional<bool> override_grant;
    {
        db::Stmt st = conn.prepare(
            "SELECT granted FROM membership_permissions\n             WHERE membership_id = ?1 AND "
            "permission = ?2");
        st.bind(1, membership_id).bind(2, key_text);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) override_grant = st.i64(0) != 0;
    }
    bool granted = override_grant ? *override_grant : role_grants_by_default(role, key);
    if (!granted) {
        return fail(CoreError::permission("Permission « " + std::string(key_text) +
                                          " » refusée pour le rôle « " + std::string(role) + " »"));
    }
    return {};
}

// A failed read also gives false here, as the error is dropped; a caller that must tell it from a
// refusal uses require_permission.
bool has_permission(db::Connection& conn, std::string_view membership_id, std::string_view role,
                    PermissionKey key) {
    return require_permission(conn, membership_id, role, key).has_value();
}

}  // namespace tarveno

/*
 * Reads and edits the permission overrides that adjust what a member's role grants. The listing
 * walks the catalogue by index, takes the role's default for each key and lets a stored
 * membership_permissions row replace it. The setter first refuses callers and inputs it can judge
 * without the target row, then hands sync::edit_with_capture two steps: one that looks up the
 * membership and writes, and one that captures the permission set. Catalogue position is the
 * shared key here: the labels, kPermissionKeys and the PermissionKey values must all agree on it.
 */
#include "core/members/overrides.hpp"

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/commerce/commerce.hpp"
#include "core/members/membership.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/capture/single_row_edit.hpp"

namespace tarveno::members {

// Row i describes kPermissionKeys[i] and the PermissionKey of value i. Inserting or moving a row
// here alone still compiles, but shows the labels against the wrong permissions. A missing row
// compiles too and leaves an empty label and group at the end.
const std::array<PermissionLabel, kPermissionCount> kPermissionLabels = {{
    {"Voir les ventes", "Ventes & caisse"},
    {"Créer une vente", "Ventes & caisse"},
    {"Annuler une vente", "Ventes & caisse"},
    {"Ouvrir / fermer la caisse", "Ventes & caisse"},
    {"Vente à crédit", "Ventes & caisse"},
    {"Voir le stock", "Marchandise"},
    {"Gérer les produits", "Marchandise"},
    {"Ajuster le stock", "Marchandise"},
    {"Gérer l'inventaire", "Marchandise"},
    {"Voir la trésorerie", "Finances"},
    {"Transferts de trésorerie", "Finances"},
    {"Ajuster la trésorerie (dépôt / retrait / correction)", "Finances"},
    {"Paiement fournisseur", "Finances"},
    {"Gérer les dépenses", "Finances"},
    {"Voir les rapports", "Administration"},
    {"Gérer les utilisateurs", "Administration"},
    {"Modifier les paramètres", "Administration"},
    {"Voir les devis", "Devis"},
    {"Créer un devis", "Devis"},
    {"Modifier un devis", "Devis"},
    {"Convertir un devis en vente", "Devis"},
    {"Annuler un devis", "Devis"},
}};

// The role is read once, before the loop, because each line's default derives from it. The loop
// then runs one small query per catalogue key, so stored rows under other keys never appear in the
// result.
Result<std::vector<PermissionLine>> get_member_permissions(db::Connection& conn, const MemberContext& caller,
                                                           std::string_view membership_id) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageUsers));
    std::string role;
    {
        db::Stmt st = conn.prepare("SELECT role FROM memberships WHERE id=?1 AND commerce_id=?2");
        st.bind(1, membership_id).bind(2, caller.commerce_id);
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) return fail(CoreError::not_found());
        role = st.text(0);
    }
    std::vector<PermissionLine> out;
    out.reserve(kPermissionCount);
    for (uint8_t i = 0; i < kPermissionCount; ++i) {
        PermissionLine line;
        line.key = std::string(kPermissionKeys[i]);
        line.label = std::string(kPermissionLabels[i].label);
        line.group = std::string(kPermissionLabels[i].group);
        line.role_default = role_grants_by_default(role, static_cast<PermissionKey>(i));
        // The default stands unless a row exists. For example, a role default of true with a
        // stored granted of 0 gives overridden true and effective false; with no row, effective
        // stays true.
        line.effective = line.role_default;
        db::Stmt st = conn.prepare(
            "SELECT granted FROM membership_permissions WHERE membership_id=?1 AND permission=?2");
        st.bind(1, membership_id).bind(2, kPermissionKeys[i]);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) {
            line.overridden = true;
            line.effective = st.i64(0) != 0;
        }
        out.push_back(std::move(line));
    }
    return out;
}

Status set_permission_override(db::Connection& conn, const MemberContext& caller,
                               const PermissionOverrideInput& input) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageUsers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // Compares memberships, not accounts, and comes before the lookup, so it needs no read of the
    // target.
    if (input.membership_id == caller.membership_id) {
        return fail(CoreError::permission("Vous ne pouvez pas modifier vos propres permissions."));
    }
    if (permission_index(input.permission) == kNoPermission) {
        return fail(CoreError::validation("Permission inconnue."));
    }
    // The membership is looked up, the override written and the whole set
    // captured under one write lock: no override is kept without its change
    // record, and none is written for a membership removed meanwhile.
    return sync::edit_with_capture(
        conn,
        [&]() -> Status {
            TV_TRY_ASSIGN(auto role, db::query_text(conn, "SELECT role FROM memberships WHERE id=?1 AND commerce_id=?2",
                                                    input.membership_id, caller.commerce_id));
            if (!role) return fail(CoreError::not_found());
            TV_TRY(require_owner_for_owner_membership(conn, caller, *role));
            // No value means a return to the role default, which is the absence of a row. Deleting
            // an override that does not exist changes nothing and is still a success.
            if (!input.granted) {
                return db::execute(
                    conn, "DELETE FROM membership_permissions WHERE membership_id=?1 AND permission=?2",
                    input.membership_id, input.permission);
            }
            std::string now = now_rfc3339();
            // The new PRM- id serves only a first insert. When the pair of membership and
            // permission already has a row, that row keeps its id and takes the new granted,
            // set_by and set_at, so there is one row per pair. The conflict clause needs a unique
            // constraint on those two columns.
            return db::execute(
                conn,
                "INSERT INTO membership_permissions (id, membership_id, permission, granted, "
                "set_by, set_at)\n"
                "                 VALUES (?1,?2,?3,?4,?5,?6)\n"
                "                 ON CONFLICT(membership_id, permission) DO UPDATE SET granted=?4, "
                "set_by=?5, set_at=?6",
                new_prefixed_id("PRM-"), input.membership_id, input.permission,
                static_cast<int64_t>(*input.granted ? 1 : 0), caller.account_id, now);
        },
        [&]() -> Status {
            return sync::capture_membership_permissions(conn, caller.commerce_id, input.membership_id,
                                                        now_rfc3339());
        });
}

}  // namespace tarveno::members

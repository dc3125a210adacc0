/*
 * Lists, adds and changes the members of a commerce, and guards what may be done to its owners.
 * Removal, role and status changes follow one path: check the input and the caller, open a
 * transaction, read the member's stored role and status, apply the owner guards, write, capture
 * the change for sync, commit. Addition is split into check_new_member, hash_new_member_secrets
 * and insert_new_member, so that hashing can finish before the transaction opens; the last one
 * repeats the check.
 */
#include "core/members/membership.hpp"

#include <algorithm>

#include "core/auth/credentials.hpp"
#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/removals.hpp"

namespace tarveno::members {

namespace {

constexpr std::string_view kLastOwnerText = "Impossible : c'est le dernier propriétaire actif.";

// Listing, adding, removing and changing role or status all pass through here, so another
// permission key here would change the rule for all of them.
Status require_user_management(db::Connection& conn, const MemberContext& caller) {
    return require_permission(conn, caller, PermissionKey::ManageUsers);
}

// Blank text becomes none, so a contact made of spaces counts as not given and the account stores
// NULL rather than an empty text.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Only active owners count: an owner with another status does not keep the commerce owned.
Result<int64_t> active_owner_count(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto n, db::query_i64(conn,
                                        "SELECT COUNT(*) FROM memberships WHERE commerce_id=?1 AND "
                                        "role='Propriétaire' AND mstatus='Actif'",
                                        commerce_id));
    return n.value_or(0);
}

// What the member is before the change. It is read inside the transaction, so the guards judge the
// values that the write is about to replace.
struct RoleAndStatus {
    std::string role;
    std::string mstatus;
};

// The member's role and status in the caller's commerce; no row is not found,
// a failed read its database error.
Result<RoleAndStatus> read_role_and_status(db::Connection& conn, std::string_view membership_id,
                                           std::string_view commerce_id) {
    // The commerce is part of the condition, so the id of a membership in another commerce is
    // reported as not found.
    db::Stmt st = conn.prepare("SELECT role, mstatus FROM memberships WHERE id=?1 AND commerce_id=?2");
    st.bind(1, membership_id).bind(2, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    return RoleAndStatus{st.text(0), st.text(1)};
}

// Refuses to leave the commerce without an active owner when the member is
// its active owner and `keeps_owner` says the change ends that.
Status guard_last_owner(db::Connection& conn, std::string_view commerce_id, const RoleAndStatus& member,
                        bool keeps_owner) {
    // Nothing is at stake unless the member is an active owner now. A true `keeps_owner` means
    // that the member still is one after the change, so no count is needed.
    if (member.role != kOwnerRole || member.mstatus != kActiveStatus || keeps_owner) return {};
    TV_TRY_ASSIGN(int64_t owners, active_owner_count(conn, commerce_id));
    // The count includes the member being changed: 1 means nobody would be left and is refused, 2
    // leaves one owner and passes.
    if (owners <= 1) return fail(CoreError::validation(std::string(kLastOwnerText)));
    return {};
}

}  // namespace

// Compares byte for byte, so letter case and accents must match an entry of kRoles.
bool is_role(std::string_view text) {
    return std::find(kRoles.begin(), kRoles.end(), text) != kRoles.end();
}

bool is_status(std::string_view text) {
    return std::find(kStatuses.begin(), kStatuses.end(), text) != kStatuses.end();
}

Result<std::vector<Member>> list_members(db::Connection& conn, const MemberContext& caller) {
    TV_TRY(require_user_management(conn, caller));
    // Owners come first, then names. NOCASE folds only ASCII letters, so "Élodie" sorts after
    // "Zoé".
    db::Stmt st = conn.prepare(
        "SELECT m.id, a.id, a.name, a.phone, a.email, m.role, m.mstatus, m.joined_at, m.web_access\n"
        "         FROM memberships m\n"
        "         JOIN accounts a ON a.id = m.account_id\n"
        "         WHERE m.commerce_id=?1\n"
        "         ORDER BY CASE m.role WHEN 'Propriétaire' THEN 0 ELSE 1 END, a.name COLLATE NOCASE");
    st.bind(1, caller.commerce_id);
    std::vector<Member> out;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Columns are taken by position in the order of Member's fields. Phone, e-mail and
        // joined_at are read as optional because they may be NULL.
        out.push_back(Member{st.text(0), st.text(1), st.text(2), st.opt_text(3), st.opt_text(4), st.text(5),
                             st.text(6), st.opt_text(7), st.i64(8) != 0});
    }
    return out;
}

// ---- Addition -----------------------------------------------------------------

Result<NewMember> check_new_member(db::Connection& conn, const MemberContext& caller,
                                   const AddMemberInput& input) {
    NewMember out;
    // The input is kept whole beside the trimmed fields because insert_new_member runs this same
    // check again from it.
    out.input = input;
    out.name = trim_unicode(input.name);
    if (out.name.empty()) return fail(CoreError::validation("Le nom est requis."));
    if (!is_role(input.role)) return fail(CoreError::validation("Rôle invalide."));
    out.phone = trimmed_or_none(input.phone);
    out.email = trimmed_or_none(input.email);
    TV_TRY(check_member_contact(out.phone, out.email));
    // The test uses the trimmed out.email, so an address made of spaces does not satisfy it.
    if (input.pin && !trim_unicode(*input.pin).empty() && !out.email) {
        return fail(CoreError::validation(
            "L'e-mail est requis pour un membre qui se connecte par code PIN : c'est ce qui lui" +
            std::string(14, ' ') + "permettra de définir son propre code."));
    }
    if (input.password.size() < 6) {
        return fail(CoreError::validation("Le mot de passe doit comporter au moins 6 caractères."));
    }
    // The checks above need only the input; the ones that read the database start here.
    TV_TRY(require_user_management(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // The right to manage users is not enough to create an owner: the caller must be one too.
    if (input.role == kOwnerRole && caller.role != kOwnerRole) {
        return fail(CoreError::permission("Seul un Propriétaire peut nommer un autre Propriétaire."));
    }
    // These look-ups come after the permission check, so a caller without the right is refused
    // before a message can reveal that a phone is taken or who holds an e-mail.
    if (out.phone) TV_TRY(check_phone_unused(conn, *out.phone));
    if (out.email) TV_TRY(check_new_member_email(conn, caller.commerce_id, *out.email));
    // An empty PIN leaves out.pin unset; no PIN hash is then made and the account is stored
    // without one.
    if (input.pin && !input.pin->empty()) {
        TV_TRY(check_pin_format(*input.pin, input.role));
        out.pin = input.pin;
    }
    return out;
}

// Kept apart from the insertion so that this slow work does not hold the write lock. The password
// is hashed exactly as entered, spaces included, while the PIN comes from the checked member.
Result<NewMemberSecrets> hash_new_member_secrets(const NewMember& member) {
    NewMemberSecrets out;
    TV_TRY_ASSIGN(out.password_hash, hash_secret(member.input.password));
    if (member.pin) {
        TV_TRY_ASSIGN(out.pin_hash, hash_secret(*member.pin));
    }
    return out;
}

Result<Member> insert_new_member(db::Connection& conn, const MemberContext& caller, const NewMember& member,
                                 const NewMemberSecrets& secrets) {
    // The transaction must open before the second check; otherwise another write could slip in
    // between that check and the inserts.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // What was checked before the hashing may have changed since (another
    // member took the phone, the caller lost the permission): check again
    // under the write lock.
    TV_TRY_ASSIGN(NewMember checked, check_new_member(conn, caller, member.input));
    std::string account_id = new_prefixed_id("USR-");
    std::string membership_id = new_prefixed_id("MBR-");
    std::string now = now_rfc3339();
    // The contact and name come from the second check. The hashes were made earlier but from the
    // same input, so they still belong to this member.
    TV_TRY(db::execute(conn,
                       "INSERT INTO accounts (id, phone, email, name, password_hash, pin_hash, created_at, "
                       "updated_at)\n"
                       "         VALUES (?1,?2,?3,?4,?5,?6,?7,?7)",
                       account_id, checked.phone, checked.email, checked.name, secrets.password_hash,
                       secrets.pin_hash, now));
    // The membership refers to the account inserted just above, which is why it comes second. It
    // is active from the start, and one time serves as joined, created and updated.
    TV_TRY(db::execute(conn,
                       "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, invited_by, "
                       "joined_at, created_at, updated_at)\n"
                       "         VALUES (?1,?2,?3,?4,'Actif',?5,?6,?6,?6)",
                       membership_id, account_id, caller.commerce_id, checked.input.role, caller.account_id,
                       now));
    // Both captures run after the inserts and before the commit, so the rows and their change
    // records are kept together. The account goes first because the membership refers to it.
    TV_TRY(sync::capture_account(conn, caller.commerce_id, account_id, now));
    TV_TRY(sync::capture_membership(conn, caller.commerce_id, membership_id, now));
    TV_TRY(txn.commit());
    // Built from the values just written, without reading them back, and only once the commit has
    // succeeded.
    return Member{membership_id,
                  account_id,
                  checked.name,
                  checked.phone,
                  checked.email,
                  checked.input.role,
                  std::string(kActiveStatus),
                  now,
                  false};
}

// ---- Changes ------------------------------------------------------------------

Status remove_member(db::Connection& conn, const MemberContext& caller, std::string_view membership_id) {
    TV_TRY(require_user_management(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // This needs no stored data, so it is settled before the transaction opens. The owner guards
    // below therefore always concern another member.
    if (membership_id == caller.membership_id) {
        return fail(CoreError::permission("Vous ne pouvez pas vous retirer vous-même."));
    }
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(RoleAndStatus member, read_role_and_status(conn, membership_id, caller.commerce_id));
    if (member.role == kOwnerRole && caller.role != kOwnerRole) {
        return fail(CoreError::permission("Seul un Propriétaire peut retirer un Propriétaire."));
    }
    // A removed member is no longer an owner, hence false. An owner who is not active passes,
    // since removing them does not lower the count.
    TV_TRY(guard_last_owner(conn, caller.commerce_id, member, false));
    // The test on caller.role above relies on the context; this one asks the database whether the
    // caller is an active owner now.
    TV_TRY(require_owner_for_owner_membership(conn, caller, member.role));
    // The permission rows point to the membership and would be left behind without this delete. It
    // has no commerce condition of its own: it relies on the read above having found the
    // membership in the caller's commerce.
    TV_TRY(db::execute(conn, "DELETE FROM membership_permissions WHERE membership_id=?1", membership_id));
    TV_TRY(db::execute(conn, "DELETE FROM memberships WHERE id=?1 AND commerce_id=?2", membership_id,
                       caller.commerce_id));
    // changes() reports on the latest write only, so it must be read before another statement
    // runs.
    if (conn.changes() == 0) return fail(CoreError::not_found());
    std::string now = now_rfc3339();
    // The removal is dated by its record's stamp, the time that every
    // installation compares the membership's other writes with.
    TV_TRY_ASSIGN(const sync::AppendedOp removal,
                  sync::capture_delete_with_id(conn, caller.commerce_id, "membership", membership_id, now));
    TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
    // Takes the stamp and id that the delete record received, so it must follow the capture. It
    // precedes the commit, so the removal and its memory are kept together.
    TV_TRY(sync::remember_removed_membership(conn, caller.commerce_id, membership_id, removal.stamp, removal.id,
                                             device));
    return txn.commit();
}

// Ownership is guarded in both directions: naming an owner is judged on the requested role before
// the transaction, changing an existing owner on the stored role inside it.
Status change_member_role(db::Connection& conn, const MemberContext& caller, const MemberRoleInput& input) {
    if (!is_role(input.role)) return fail(CoreError::validation("Rôle invalide."));
    TV_TRY(require_user_management(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (input.membership_id == caller.membership_id) {
        return fail(CoreError::permission("Vous ne pouvez pas modifier votre propre rôle."));
    }
    if (input.role == kOwnerRole && caller.role != kOwnerRole) {
        return fail(CoreError::permission("Seul un Propriétaire peut nommer un Propriétaire."));
    }
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(RoleAndStatus member, read_role_and_status(conn, input.membership_id, caller.commerce_id));
    // An owner who is given the owner role again skips the count. Demoting the only active owner
    // counts 1 and is refused.
    TV_TRY(guard_last_owner(conn, caller.commerce_id, member, input.role == kOwnerRole));
    TV_TRY(require_owner_for_owner_membership(conn, caller, member.role));
    std::string now = now_rfc3339();
    TV_TRY(db::execute(conn, "UPDATE memberships SET role=?2, updated_at=?4 WHERE id=?1 AND commerce_id=?3",
                       input.membership_id, input.role, caller.commerce_id, now));
    // Returning here keeps a change record from being captured for a row that was not updated.
    if (conn.changes() == 0) return fail(CoreError::not_found());
    TV_TRY(sync::capture_membership(conn, caller.commerce_id, input.membership_id, now));
    return txn.commit();
}

Status set_member_status(db::Connection& conn, const MemberContext& caller, const MemberStatusInput& input) {
    if (!is_status(input.mstatus)) return fail(CoreError::validation("Statut invalide."));
    TV_TRY(require_user_management(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (input.membership_id == caller.membership_id) {
        return fail(CoreError::validation("Vous ne pouvez pas modifier votre propre statut."));
    }
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(RoleAndStatus member, read_role_and_status(conn, input.membership_id, caller.commerce_id));
    // Here the new status decides: an owner set to active stays one, while any other status counts
    // as losing an active owner.
    TV_TRY(guard_last_owner(conn, caller.commerce_id, member, input.mstatus == kActiveStatus));
    // Only activation can create an e-mail clash. A deactivated member's address is not held
    // against additions, so someone else may have received it in the meantime.
    if (input.mstatus == kActiveStatus) {
        TV_TRY(check_reactivation_email(conn, caller.commerce_id, input.membership_id));
    }
    // This applies to every status change of an owner, reactivation included, even when the guard
    // on the last owner had nothing to refuse.
    TV_TRY(require_owner_for_owner_membership(conn, caller, member.role));
    std::string now = now_rfc3339();
    TV_TRY(db::execute(conn,
                       "UPDATE memberships SET mstatus=?2, updated_at=?4 WHERE id=?1 AND commerce_id=?3",
                       input.membership_id, input.mstatus, caller.commerce_id, now));
    TV_TRY(sync::capture_membership(conn, caller.commerce_id, input.membership_id, now));
    return txn.commit();
}

// Memberships that are not an owner's pass without a query. For an owner's, the caller's
// membership, commerce and account must all match one active owner row, so a role held only in the
// caller's context is not enough.
Status require_owner_for_owner_membership(db::Connection& conn, const MemberContext& caller,
                                          std::string_view member_role) {
    if (member_role != kOwnerRole) return {};
    TV_TRY_ASSIGN(auto owner, db::query_i64(conn,
                                            "SELECT EXISTS(SELECT 1 FROM memberships WHERE id=?1 AND commerce_id=?2 "
                                            "AND account_id=?3 AND role='Propriétaire' AND mstatus='Actif')",
                                            caller.membership_id, caller.commerce_id, caller.account_id));
    if (owner.value_or(0) == 0) return fail(CoreError::permission(std::string(kOwnerAccountText)));
    return {};
}

// Only checks, and writes nothing. The member's role is looked up in the caller's commerce, so a
// membership of another commerce is not found; an owner's membership then needs an active owner as
// caller.
Status check_web_access_change(db::Connection& conn, const MemberContext& caller, std::string_view membership_id) {
    if (membership_id == caller.membership_id) {
        return fail(CoreError::permission("Vous ne pouvez pas modifier votre propre accès cloud."));
    }
    TV_TRY_ASSIGN(auto role, db::query_text(conn, "SELECT role FROM memberships WHERE id=?1 AND commerce_id=?2",
                                            membership_id, caller.commerce_id));
    if (!role) return fail(CoreError::not_found());
    return require_owner_for_owner_membership(conn, caller, *role);
}

// Looks for a commerce where the account is an owner, whatever its status, and the caller is not
// an active one. If the account owns A and B and the caller owns only A, B is found and the call
// is refused. An account that owns nothing passes.
Status require_owner_for_owner_account(db::Connection& conn, const MemberContext& caller,
                                       std::string_view account_id) {
    TV_TRY_ASSIGN(auto unowned,
                  db::query_i64(conn,
                                "SELECT EXISTS(SELECT 1 FROM memberships t WHERE t.account_id=?1 AND "
                                "t.role='Propriétaire' AND NOT EXISTS(SELECT 1 FROM memberships c WHERE "
                                "c.account_id=?2 AND c.commerce_id=t.commerce_id AND c.role='Propriétaire' AND "
                                "c.mstatus='Actif'))",
                                account_id, caller.account_id));
    if (unowned.value_or(0) != 0) return fail(CoreError::permission(std::string(kOwnerAccountText)));
    return {};
}

Status check_member_contact(const std::optional<std::string>& phone, const std::optional<std::string>& email) {
    // Either contact is enough. The arguments are expected to have gone through trimmed_or_none,
    // since an empty text inside the optional would count as given.
    if (!phone && !email) return fail(CoreError::validation("Un téléphone ou un e-mail est requis."));
    // An address that cannot be one would only make a member who can never
    // sign in online nor be invited.
    if (email && (email->find('@') == std::string::npos || email->find('.') == std::string::npos)) {
        return fail(CoreError::validation("Adresse e-mail invalide."));
    }
    return {};
}

// Searches the accounts of every commerce, because the accounts table is not tied to one.
Status check_phone_unused(db::Connection& conn, std::string_view phone) {
    TV_TRY_ASSIGN(auto taken,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE phone=?1)", phone));
    if (taken.value_or(0) != 0) {
        return fail(CoreError::validation(std::string(kPhoneTakenText)));
    }
    return {};
}

std::string new_member_email_clash_text(std::string_view email, std::string_view holder) {
    return "L'e-mail « " + std::string(email) + " » est déjà celui de " + std::string(holder) +
           " dans ce commerce. Deux membres ne peuvent pas partager un e-mail ici : la connexion en "
           "ligne ne saurait plus lequel des deux vous êtes. Si cette personne a déjà un compte "
           "TARVENO, faites-la REJOINDRE le commerce avec le code commerce au lieu de créer un nouveau "
           "membre ; sinon, donnez-lui une autre adresse.";
}

// Every status except 'Désactivé' still holds its address, so a member who is merely not active
// also blocks it. Both sides go through lower(), so ASCII letter case makes no difference, and one
// holder is enough for the message.
Status check_new_member_email(db::Connection& conn, std::string_view commerce_id, std::string_view email) {
    // The clash protects the cloud sign-in from an ambiguous e-mail; a
    // look-up that fails refuses the addition rather than skip the check.
    TV_TRY_ASSIGN(auto holder,
                  db::query_text(conn,
                                 "SELECT a.name FROM memberships m JOIN accounts a ON a.id=m.account_id\n"
                                 "                 WHERE m.commerce_id=?1 AND m.mstatus<>'Désactivé' AND "
                                 "lower(a.email)=lower(?2)\n"
                                 "                 LIMIT 1",
                                 commerce_id, email));
    if (holder) return fail(CoreError::validation(new_member_email_clash_text(email, *holder)));
    return {};
}

std::string reactivation_email_clash_text(std::string_view holder) {
    return "Impossible de réactiver ce membre : son e-mail est déjà celui de " + std::string(holder) +
           ", actif dans ce commerce. Deux membres actifs ne peuvent pas partager un e-mail — la "
           "connexion en ligne ne saurait plus lequel des deux se présente. Change l'une des deux "
           "adresses d'abord.";
}

Status check_reactivation_email(db::Connection& conn, std::string_view commerce_id,
                                std::string_view membership_id) {
    // A failing look-up refuses the change, as for the addition.
    TV_TRY_ASSIGN(auto other, db::query_text(
        conn,
        "SELECT a2.name FROM memberships m\n"
        "                   JOIN accounts a  ON a.id  = m.account_id\n"
        "                   JOIN accounts a2 ON lower(a2.email) = lower(a.email)\n"
        "                   JOIN memberships m2 ON m2.account_id = a2.id AND m2.commerce_id = "
        "m.commerce_id\n"
        "                 WHERE m.id=?1 AND m.commerce_id=?2 AND a.email IS NOT NULL AND "
        "TRIM(a.email)<>''\n"
        "                   AND m2.id <> m.id AND m2.mstatus='Actif'\n"
        "                 LIMIT 1",
        membership_id, commerce_id));
    if (other) return fail(CoreError::validation(reactivation_email_clash_text(*other)));
    return {};
}

// Gives a text for display and reports no error: a failed look-up and a missing member both give
// the dash, so the result cannot tell whether the member exists.
std::string get_member_name(db::Connection& conn, std::string_view membership_id,
                            std::string_view commerce_id) {
    auto name = db::query_text(conn,
                               "SELECT a.name FROM memberships m JOIN accounts a ON a.id=m.account_id\n"
                               "         WHERE m.id=?1 AND m.commerce_id=?2",
                               membership_id, commerce_id);
    // The first test is for a failed query, the second for an empty result; the order matters
    // because the inner optional exists only on success.
    if (!name || !*name) return "—";
    return **name;
}

}  // namespace tarveno::members

// core/members/membership.hpp
// The staff of a commerce: memberships (an account joined to a commerce with
// a role and a status), their listing, the addition of a member with a new
// account, removal, role and status changes, with the owner rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/members/types.hpp"

namespace tarveno::members {

// The seven role words, byte for byte; no other text is a role.
inline constexpr std::array<std::string_view, 7> kRoles = {
    "Propriétaire",          "Administrateur", "Responsable des ventes", "Caissier", "Vendeur",
    "Gestionnaire de stock", "Comptable",
};
inline constexpr std::string_view kOwnerRole = "Propriétaire";

// The four status words; only "Actif" lets a member act.
inline constexpr std::array<std::string_view, 4> kStatuses = {"Actif", "Invité", "Suspendu", "Désactivé"};
inline constexpr std::string_view kActiveStatus = "Actif";

bool is_role(std::string_view text);
bool is_status(std::string_view text);

// Needs gerer_utilisateurs (no deleted-commerce check). Owners first, then
// the others, each group by name without regard to case.
[[nodiscard]] Result<std::vector<Member>> list_members(db::Connection& conn, const MemberContext& caller);

// ---- Addition -----------------------------------------------------------------
//
// Adding a member hashes a password and maybe a PIN (Argon2id, about 20 ms
// each). No connection, transaction or writer lock may be held meanwhile, so
// the addition runs in three steps: check_new_member on a pooled connection,
// hash_new_member_secrets with no connection at all, then insert_new_member on
// a connection again, which repeats the checks inside its transaction.

struct AddMemberInput {
    std::string name;
    std::string role;
    std::string password;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> pin;
};

// An addition that passed every check: the input as given and its trimmed texts.
struct NewMember {
    AddMemberInput input;
    std::string name;                  // trimmed
    std::optional<std::string> phone;  // trimmed, none when empty
    std::optional<std::string> email;  // trimmed, none when empty
    std::optional<std::string> pin;    // untrimmed, none when absent or empty
};

struct NewMemberSecrets {
    std::string password_hash;
    std::optional<std::string> pin_hash;
};

// The input checks (an e-mail needs an at sign and a full stop), then gerer_utilisateurs, the deleted
// commerce, the owner rule, the phone (unique over the whole database), the e-mail (unique among the
// commerce's members that are not deactivated) and the PIN format for the role. Writes nothing.
[[nodiscard]] Result<NewMember> check_new_member(db::Connection& conn, const MemberContext& caller,
                                                 const AddMemberInput& input);
// The password hash and the PIN hash. Touches no database.
[[nodiscard]] Result<NewMemberSecrets> hash_new_member_secrets(const NewMember& member);
// One transaction: the checks again, the account, the membership ("Actif"),
// their change records. Gives the new member.
[[nodiscard]] Result<Member> insert_new_member(db::Connection& conn, const MemberContext& caller,
                                               const NewMember& member, const NewMemberSecrets& secrets);

// ---- Changes ------------------------------------------------------------------

struct MemberRoleInput {
    std::string membership_id;
    std::string role;
};

struct MemberStatusInput {
    std::string membership_id;
    std::string mstatus;
};

// Deletes the membership and its permission overrides (the account stays),
// with the "membership" delete record, in one transaction.
[[nodiscard]] Status remove_member(db::Connection& conn, const MemberContext& caller,
                                   std::string_view membership_id);
// Sets the role and captures the membership, in one transaction.
[[nodiscard]] Status change_member_role(db::Connection& conn, const MemberContext& caller,
                                        const MemberRoleInput& input);
// Sets the status and captures the membership, in one transaction.
[[nodiscard]] Status set_member_status(db::Connection& conn, const MemberContext& caller,
                                       const MemberStatusInput& input);

// What protects an owner's account is changed by an owner only.
inline constexpr std::string_view kOwnerAccountText = "Seul un propriétaire peut modifier le compte d'un propriétaire.";
// Refuses (permission, kOwnerAccountText) a change to the role, status,
// overrides or membership of a member whose role is `member_role` when that is
// Propriétaire and the caller is not an active Propriétaire of the commerce.
[[nodiscard]] Status require_owner_for_owner_membership(db::Connection& conn, const MemberContext& caller,
                                                        std::string_view member_role);
// A member's cloud access is managed through the e-mail of his account.
inline constexpr std::string_view kNoEmailForWebAccessText =
    "Ce membre n'a pas d'e-mail. Renseignez l'e-mail de son compte cloud avant de gérer son accès.";
// The rules of a change to a member's cloud access, which travels with the
// membership: nobody changes his own (permission, "Vous ne pouvez pas
// modifier votre propre accès cloud."), and only an owner changes an owner's
// (require_owner_for_owner_membership). A membership that the commerce does not
// hold is not found.
[[nodiscard]] Status check_web_access_change(db::Connection& conn, const MemberContext& caller,
                                             std::string_view membership_id);
// Refuses (permission, kOwnerAccountText) a change to an account's secrets,
// which every commerce of the account shares, when the account is Propriétaire
// of a commerce of which the caller's account is not an active Propriétaire.
[[nodiscard]] Status require_owner_for_owner_account(db::Connection& conn, const MemberContext& caller,
                                                     std::string_view account_id);

// ---- Rules shared with the relay's check of pushed records --------------------

// A member's contact, both texts trimmed and none when empty: a phone or an
// e-mail, and an e-mail that has an at sign and a full stop.
[[nodiscard]] Status check_member_contact(const std::optional<std::string>& phone,
                                          const std::optional<std::string>& email);
// No account of the database has the phone (else this validation refusal).
inline constexpr std::string_view kPhoneTakenText = "Ce numéro de téléphone est déjà utilisé.";
[[nodiscard]] Status check_phone_unused(db::Connection& conn, std::string_view phone);
// The e-mail of a new member: no member of the commerce who is not
// "Désactivé" has it (compared in ASCII lower case). The refusal's text names
// the e-mail and its holder.
[[nodiscard]] Status check_new_member_email(db::Connection& conn, std::string_view commerce_id,
                                            std::string_view email);
std::string new_member_email_clash_text(std::string_view email, std::string_view holder);
// The reactivation of a member: no other active member of the commerce shares
// the member's e-mail. The refusal's text names the holder.
[[nodiscard]] Status check_reactivation_email(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view membership_id);
std::string reactivation_email_clash_text(std::string_view holder);

// The display name of a membership of the commerce; "—" when it cannot be read.
std::string get_member_name(db::Connection& conn, std::string_view membership_id,
                            std::string_view commerce_id);

}  // namespace tarveno::members

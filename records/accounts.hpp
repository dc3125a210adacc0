// records/accounts.hpp
// Request records of the commerce, settings, local sign-in, cloud account,
// member, device and workstation routes, their query records, and the member,
// permission, workstation and commerce-list answers.
// Presence: Required, Optional (none; the array element must stand), OptionalTail
// (none; may be left off the end of an array), Default (the initial value).
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/members/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/commerce".
struct UpdateCommerceInput {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> commerce_type;
    std::optional<std::string> city;
    std::string currency;
    std::optional<std::string> phone;
    std::optional<std::string> email;

    bool operator==(const UpdateCommerceInput&) const = default;
};
TV_DESCRIBE(UpdateCommerceInput)

// Body of "POST /api/commerce/creer".
struct CommerceCreerBody {
    std::string name;
    std::optional<std::string> currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::string pin;

    bool operator==(const CommerceCreerBody&) const = default;
};
TV_DESCRIBE(CommerceCreerBody)

// Body of "POST /api/commerce/supprimer".
struct SupprimerCommerceBody {
    std::string confirmation;

    bool operator==(const SupprimerCommerceBody&) const = default;
};
TV_DESCRIBE(SupprimerCommerceBody)

// Body of "POST /api/commerce/rattacher".
struct RattacherBody {
    std::string commerce_id;

    bool operator==(const RattacherBody&) const = default;
};
TV_DESCRIBE(RattacherBody)

// Body of "POST /api/parametres": the value is always text.
struct SetSettingInput {
    std::string key;
    std::string value;

    bool operator==(const SetSettingInput&) const = default;
};
TV_DESCRIBE(SetSettingInput)

// Body of "POST /api/local/login".
struct LocalLoginBody {
    std::optional<std::string> account_id;
    std::optional<std::string> identifier;
    std::string secret;
    std::optional<std::string> mode;
    std::optional<std::string> commerce_id;

    bool operator==(const LocalLoginBody&) const = default;
};
TV_DESCRIBE(LocalLoginBody)

// Body of "POST /api/local/commerce/creer-local".
struct LocalCreateBody {
    std::string name;
    std::optional<std::string> currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> password;
    std::string pin;

    bool operator==(const LocalCreateBody&) const = default;
};
TV_DESCRIBE(LocalCreateBody)

// Body of "POST /api/moi/pin"; an absent old PIN is the empty text.
struct ChangePinBody {
    std::string old_pin;
    std::string new_pin;

    bool operator==(const ChangePinBody&) const = default;
};
TV_DESCRIBE(ChangePinBody)

// Body of "POST /api/local/provisionner-pin".
struct ProvisionnerPinBody {
    std::string email;
    std::string password;
    std::string pin;
    std::optional<std::string> commerce_id;

    bool operator==(const ProvisionnerPinBody&) const = default;
};
TV_DESCRIBE(ProvisionnerPinBody)

// Body of "POST /api/local/ouvrir-lien".
struct OuvrirLienBody {
    std::string url;

    bool operator==(const OuvrirLienBody&) const = default;
};
TV_DESCRIBE(OuvrirLienBody)

// Body of "POST /api/session/memoriser".
struct SessionMemoriserBody {
    std::string refresh_token;

    bool operator==(const SessionMemoriserBody&) const = default;
};
TV_DESCRIBE(SessionMemoriserBody)

// Query of "GET /api/local/comptes".
struct CommerceIdQuery {
    std::optional<std::string> commerce_id;

    bool operator==(const CommerceIdQuery&) const = default;
};
TV_DESCRIBE(CommerceIdQuery)

// Query of "POST /api/local/restaurer".
struct AutreCommerceQuery {
    std::optional<std::string> autre_commerce;

    bool operator==(const AutreCommerceQuery&) const = default;
};
TV_DESCRIBE(AutreCommerceQuery)

// Body of "POST /api/local/cloud/create".
struct CloudCreateBody {
    std::string email;
    std::string password;
    std::string name;
    std::optional<std::string> currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::string pin;

    bool operator==(const CloudCreateBody&) const = default;
};
TV_DESCRIBE(CloudCreateBody)

// Body of "POST /api/local/cloud/attach".
struct CloudAttachBody {
    std::string email;
    std::string password;
    std::string code;

    bool operator==(const CloudAttachBody&) const = default;
};
TV_DESCRIBE(CloudAttachBody)

// Body of "POST /api/local/cloud/finish".
struct CloudFinishBody {
    std::string password;

    bool operator==(const CloudFinishBody&) const = default;
};
TV_DESCRIBE(CloudFinishBody)

// Body of "POST /api/local/cloud/renvoyer-confirmation"; an absent e-mail is the empty text.
struct RenvoyerConfirmationBody {
    std::string email;

    bool operator==(const RenvoyerConfirmationBody&) const = default;
};
TV_DESCRIBE(RenvoyerConfirmationBody)

// One commerce of the answer of "GET /api/mes-commerces" (keys in byte order).
struct CommerceListItem {
    std::string id;
    std::optional<std::string> logo;
    std::string nom;

    bool operator==(const CommerceListItem&) const = default;
};
TV_DESCRIBE(CommerceListItem)

// Body of "POST /api/membres".
struct CreerMembreBody {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::string role;
    std::string password;
    std::optional<std::string> pin;
    bool invite = false;

    bool operator==(const CreerMembreBody&) const = default;
};
TV_DESCRIBE(CreerMembreBody)

// Body of "POST /api/membres/:id/role".
struct MembreRoleBody {
    std::string role;

    bool operator==(const MembreRoleBody&) const = default;
};
TV_DESCRIBE(MembreRoleBody)

// Body of "POST /api/membres/:id/statut".
struct MembreStatutBody {
    std::string mstatus;

    bool operator==(const MembreStatutBody&) const = default;
};
TV_DESCRIBE(MembreStatutBody)

// Body of "POST /api/membres/:id/permissions"; none for granted removes the override.
struct MembrePermBody {
    std::string permission;
    std::optional<bool> granted;

    bool operator==(const MembrePermBody&) const = default;
};
TV_DESCRIBE(MembrePermBody)

// Body of "POST /api/membres/:id/pin".
struct ResetPinBody {
    std::string pin;

    bool operator==(const ResetPinBody&) const = default;
};
TV_DESCRIBE(ResetPinBody)

// Body of "POST /api/membres/:id/acces-cloud".
struct AccesCloudBody {
    bool enabled = false;

    bool operator==(const AccesCloudBody&) const = default;
};
TV_DESCRIBE(AccesCloudBody)

// Body of "POST /api/connexions/revoquer".
struct RevoquerAppareilBody {
    std::string client_key;
    bool annuler = false;

    bool operator==(const RevoquerAppareilBody&) const = default;
};
TV_DESCRIBE(RevoquerAppareilBody)

// Body of "POST /api/postes" and "POST /api/postes/:id".
using CreatePosteInput = members::PosteInput;
TV_DESCRIBE(CreatePosteInput)

// One member of the commerce (member list, member creation).
using MemberOutput = members::Member;
TV_DESCRIBE(MemberOutput)

// One permission key as it applies to one member.
using MemberPermissionOutput = members::PermissionLine;
TV_DESCRIBE(MemberPermissionOutput)

// One workstation.
using PosteOutput = members::Poste;
TV_DESCRIBE(PosteOutput)

}  // namespace tarveno::records

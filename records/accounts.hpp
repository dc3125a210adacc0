// records/accounts.hpp
// Request records of the commerce, settings, local sign-in, cloud account,
// member, device and workstation routes, their query records, and the member,
// permission, workstation and commerce-list answers.
// Presence: Required, Optional (none; the array element must stand), OptionalTail
// (none; may be left off the end of an array), Default (the initial value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    static const RecordDesc& desc();
    bool operator==(const UpdateCommerceInput&) const = default;
};

// Body of "POST /api/commerce/creer".
struct CommerceCreerBody {
    std::string name;
    std::optional<std::string> currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::string pin;

    static const RecordDesc& desc();
    bool operator==(const CommerceCreerBody&) const = default;
};

// Body of "POST /api/commerce/supprimer".
struct SupprimerCommerceBody {
    std::string confirmation;

    static const RecordDesc& desc();
    bool operator==(const SupprimerCommerceBody&) const = default;
};

// Body of "POST /api/commerce/rattacher".
struct RattacherBody {
    std::string commerce_id;

    static const RecordDesc& desc();
    bool operator==(const RattacherBody&) const = default;
};

// Body of "POST /api/parametres": the value is always text.
struct SetSettingInput {
    std::string key;
    std::string value;

    static const RecordDesc& desc();
    bool operator==(const SetSettingInput&) const = default;
};

// Body of "POST /api/local/login".
struct LocalLoginBody {
    std::optional<std::string> account_id;
    std::optional<std::string> identifier;
    std::string secret;
    std::optional<std::string> mode;
    std::optional<std::string> commerce_id;

    static const RecordDesc& desc();
    bool operator==(const LocalLoginBody&) const = default;
};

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

    static const RecordDesc& desc();
    bool operator==(const LocalCreateBody&) const = default;
};

// Body of "POST /api/moi/pin"; an absent old PIN is the empty text.
struct ChangePinBody {
    std::string old_pin;
    std::string new_pin;

    static const RecordDesc& desc();
    bool operator==(const ChangePinBody&) const = default;
};

// Body of "POST /api/local/provisionner-pin".
struct ProvisionnerPinBody {
    std::string email;
    std::string password;
    std::string pin;
    std::optional<std::string> commerce_id;

    static const RecordDesc& desc();
    bool operator==(const ProvisionnerPinBody&) const = default;
};

// Body of "POST /api/local/ouvrir-lien".
struct OuvrirLienBody {
    std::string url;

    static const RecordDesc& desc();
    bool operator==(const OuvrirLienBody&) const = default;
};

// Body of "POST /api/session/memoriser".
struct SessionMemoriserBody {
    std::string refresh_token;

    static const RecordDesc& desc();
    bool operator==(const SessionMemoriserBody&) const = default;
};

// Query of "GET /api/local/comptes".
struct CommerceIdQuery {
    std::optional<std::string> commerce_id;

    static const RecordDesc& desc();
    bool operator==(const CommerceIdQuery&) const = default;
};

// Query of "POST /api/local/restaurer".
struct AutreCommerceQuery {
    std::optional<std::string> autre_commerce;

    static const RecordDesc& desc();
    bool operator==(const AutreCommerceQuery&) const = default;
};

// Body of "POST /api/local/cloud/create".
struct CloudCreateBody {
    std::string email;
    std::string password;
    std::string name;
    std::optional<std::string> currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::string pin;

    static const RecordDesc& desc();
    bool operator==(const CloudCreateBody&) const = default;
};

// Body of "POST /api/local/cloud/attach".
struct CloudAttachBody {
    std::string email;
    std::string password;
    std::string code;

    static const RecordDesc& desc();
    bool operator==(const CloudAttachBody&) const = default;
};

// Body of "POST /api/local/cloud/finish".
struct CloudFinishBody {
    std::string password;

    static const RecordDesc& desc();
    bool operator==(const CloudFinishBody&) const = default;
};

// Body of "POST /api/local/cloud/renvoyer-confirmation"; an absent e-mail is the empty text.
struct RenvoyerConfirmationBody {
    std::string email;

    static const RecordDesc& desc();
    bool operator==(const RenvoyerConfirmationBody&) const = default;
};

// One commerce of the answer of "GET /api/mes-commerces" (keys in byte order).
struct CommerceListItem {
    std::string id;
    std::optional<std::string> logo;
    std::string nom;

    static const RecordDesc& desc();
    bool operator==(const CommerceListItem&) const = default;
};

// Body of "POST /api/membres".
struct CreerMembreBody {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::string role;
    std::string password;
    std::optional<std::string> pin;
    bool invite = false;

    static const RecordDesc& desc();
    bool operator==(const CreerMembreBody&) const = default;
};

// Body of "POST /api/membres/:id/role".
struct MembreRoleBody {
    std::string role;

    static const RecordDesc& desc();
    bool operator==(const MembreRoleBody&) const = default;
};

// Body of "POST /api/membres/:id/statut".
struct MembreStatutBody {
    std::string mstatus;

    static const RecordDesc& desc();
    bool operator==(const MembreStatutBody&) const = default;
};

// Body of "POST /api/membres/:id/permissions"; none for granted removes the override.
struct MembrePermBody {
    std::string permission;
    std::optional<bool> granted;

    static const RecordDesc& desc();
    bool operator==(const MembrePermBody&) const = default;
};

// Body of "POST /api/membres/:id/pin".
struct ResetPinBody {
    std::string pin;

    static const RecordDesc& desc();
    bool operator==(const ResetPinBody&) const = default;
};

// Body of "POST /api/membres/:id/acces-cloud".
struct AccesCloudBody {
    bool enabled = false;

    static const RecordDesc& desc();
    bool operator==(const AccesCloudBody&) const = default;
};

// Body of "POST /api/connexions/revoquer".
struct RevoquerAppareilBody {
    std::string client_key;
    bool annuler = false;

    static const RecordDesc& desc();
    bool operator==(const RevoquerAppareilBody&) const = default;
};

// Body of "POST /api/postes" and "POST /api/postes/:id".
struct CreatePosteInput {
    std::string name;
    std::optional<std::string> poste_type;
    std::optional<std::string> os;
    bool scanner = false;
    std::optional<std::string> printer;
    bool drawer = false;

    static const RecordDesc& desc();
    bool operator==(const CreatePosteInput&) const = default;
};

// One member of the commerce (member list, member creation).
struct MemberOutput {
    std::string membership_id;
    std::string account_id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::string role;
    std::string mstatus;
    std::optional<std::string> joined_at;
    bool web_access = false;

    static const RecordDesc& desc();
    bool operator==(const MemberOutput&) const = default;
};

// One permission key as it applies to one member.
struct MemberPermissionOutput {
    std::string key;
    std::string label;
    std::string group;
    bool role_default = false;
    bool effective = false;
    bool overridden = false;

    static const RecordDesc& desc();
    bool operator==(const MemberPermissionOutput&) const = default;
};

// One workstation.
struct PosteOutput {
    std::string id;
    std::string name;
    std::optional<std::string> poste_type;
    std::optional<std::string> os;
    bool scanner = false;
    std::optional<std::string> printer;
    bool drawer = false;
    std::string status;
    std::optional<std::string> last_seen_at;

    static const RecordDesc& desc();
    bool operator==(const PosteOutput&) const = default;
};

}  // namespace tarveno::records

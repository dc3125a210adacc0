// server/cloud/sync_authorization.hpp
// Which pushed change records a member may originate: the check that a relay
// runs on each record of a push before writing it to the cloud journal. The
// decision rests on the record's entity type, its operation, for a few types
// fields of its JSON payload and, for memberships, their overrides and
// accounts, what the member routes ask of the same change (member_push_rules).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "server/cloud/member_push_rules.hpp"

namespace tarveno {

// The verdict on one record pushed by a member: none when accepted, else the
// reason that the pusher reads ("permission insuffisante pour ce type
// d'opération", or a member route's own text). The payload is the one that
// read_record_payload gave. `pushed` holds what the member records accepted
// earlier in the same push will write, and gains this record when accepted;
// `stamp` is the record's own (its created_at and id), which the appliers
// compare with a row's newest write (none: its payload's updated_at stands
// for it). A read that fails is the error, never a verdict.
[[nodiscard]] Result<std::optional<std::string>> judge_sync_op(
    db::Connection& conn, const MemberContext& pusher, std::string_view entity_type, std::string_view entity_id,
    std::string_view operation, const std::optional<nlohmann::json>& payload, PushedMemberRows& pushed,
    const std::optional<sync::WriteStamp>& stamp = std::nullopt);

// The types of the table of entity types that have a push rule of their own.
bool is_known_entity_type(std::string_view entity_type);

// Whether an owner who is not yet a member here may push this record first:
// never a delete, never an internal setting, and only the types marked so.
bool first_push_allows(std::string_view entity_type, std::string_view operation,
                       const std::optional<nlohmann::json>& payload);

// True unless the payload is a JSON object whose "key" is a string that is
// empty or does not begin with "_".
bool setting_key_is_internal(const std::optional<std::string>& payload);
bool read_setting_key_is_internal(const std::optional<nlohmann::json>& payload);

// The business keys of an entity type (any one suffices); empty for the types
// that the table does not give business keys.
std::vector<PermissionKey> business_permissions_for_op(std::string_view entity_type);

// The keys that a money movement of this root type needs (any one suffices);
// nothing for an unknown root type.
std::optional<std::vector<PermissionKey>> sync_op_permission(std::string_view entity_type,
                                                             std::string_view root_type);

}  // namespace tarveno

// tests/support/push_check.hpp
// The relay's push check on one record pushed alone, as a yes or no, for the
// tests that judge a record outside a push: the pusher is read from its
// membership here (account and commerce), and a read that fails refuses it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/member_push_rules.hpp"

namespace tarveno::testing {

// The record's payload is first read as the appliers read it: one they would
// refuse (not strict JSON, or naming another row than the entity id) is refused.
bool authorize_sync_op(db::Connection& conn, std::string_view membership_id, std::string_view role,
                       std::string_view entity_type, std::string_view entity_id, std::string_view operation,
                       const std::optional<std::string>& payload);
// What a push starts from when the cloud journal holds no record of the
// memberships and accounts that its records write and the relay does not hold.
PushedMemberRows rows_with_empty_journal(db::Connection& conn, const std::vector<sync::PendingOp>& ops);
// The same on a payload already read (none for a record without payload).
bool authorize_read_sync_op(db::Connection& conn, std::string_view membership_id, std::string_view role,
                            std::string_view entity_type, std::string_view entity_id, std::string_view operation,
                            const std::optional<nlohmann::json>& payload);

}  // namespace tarveno::testing

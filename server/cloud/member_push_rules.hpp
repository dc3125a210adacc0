// server/cloud/member_push_rules.hpp
// The member routes' rules applied by the relay to a pushed membership,
// permission-override or account record: the record is judged as the route
// that makes the same change would judge it, on the row that the applier will
// write (its defaults for missing keys included), the rows held here and the
// rows that the records accepted earlier in the same push will write.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/entity_types.hpp"

namespace tarveno {

// The reason of a refused record when no route has a text of its own.
inline constexpr std::string_view kPushRefusedText = "permission insuffisante pour ce type d'opération";

// What the member records accepted so far in one push will write, as the
// relay will hold it once it has pulled them.
struct PushedMemberRows {
    struct Account {
        std::string name;
        std::optional<std::string> phone, email, photo;
    };
    struct Membership {
        std::string account_id, role, mstatus;
        bool web_access = false;
    };
    std::map<std::string, Account, std::less<>> accounts;
    std::map<std::string, Membership, std::less<>> memberships;
    std::set<std::string, std::less<>> removed_memberships;
};

// The verdict on one record: none when accepted, else the reason that the
// pusher reads (a route's own text, or kPushRefusedText). A read that fails is
// the error. An accepted record is added to `pushed`.
[[nodiscard]] Result<std::optional<std::string>> judge_member_record(
    db::Connection& conn, const MemberContext& pusher, sync::PushCheck check, std::string_view entity_id,
    std::string_view operation, const nlohmann::json* payload, PushedMemberRows& pushed);

}  // namespace tarveno

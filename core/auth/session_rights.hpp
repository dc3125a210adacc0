// core/auth/session_rights.hpp
// What a local session stands on: the role, status and permission overrides
// of its membership when it was opened. A session whose membership no longer
// has exactly these rights (a role changed, a status set, an override given
// or taken back, the membership removed) has ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

struct MemberRights {
    std::string role;
    std::string mstatus;
    // Every override of the membership, "permission=granted", in byte order
    // of the permission, separated by new lines.
    std::string overrides;
    bool operator==(const MemberRights&) const = default;
};

// The rights that the membership holds now; none when there is no such
// membership. A read that fails is returned, never read as "no membership".
[[nodiscard]] Result<std::optional<MemberRights>> read_member_rights(db::Connection& conn,
                                                                     std::string_view membership_id);

}  // namespace tarveno

// core/auth/member_lookup.hpp
// Finding the member behind a verified identity: the active memberships of a
// commerce, by account e-mail, owners and administrators first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"

namespace tarveno {

// The number of active memberships of the commerce whose account e-mail
// equals `email` ignoring ASCII case; none when the count reads NULL.
[[nodiscard]] Result<std::optional<int64_t>> count_active_members_with_email(db::Connection& conn,
                                                                             std::string_view commerce_id,
                                                                             std::string_view email);

// An active member of the commerce, with its web access flag.
struct ActiveMember {
    MemberContext member;
    int64_t web_access = 0;
};

// The active member of the commerce whose account e-mail equals `email`
// ignoring ASCII case (any active member without an e-mail), owners first,
// then administrators; none when there is no such member.
[[nodiscard]] Result<std::optional<ActiveMember>> find_active_member(db::Connection& conn,
                                                                     std::string_view commerce_id,
                                                                     const std::optional<std::string>& email);

}  // namespace tarveno

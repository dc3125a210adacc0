// core/members/overrides.hpp
// Permission overrides of a membership: the labelled catalogue of the 22
// permissions, a member's permission list (role default, override, effect)
// and the setting or clearing of one override.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/members/types.hpp"

namespace tarveno::members {

// How a permission is shown: its label and its group.
struct PermissionLabel {
    std::string_view label;
    std::string_view group;
};

// By catalogue index, in catalogue order.
extern const std::array<PermissionLabel, kPermissionCount> kPermissionLabels;

// Needs gerer_utilisateurs (no deleted-commerce check). The 22 lines in
// catalogue order; a membership of another commerce, or none, is not found.
[[nodiscard]] Result<std::vector<PermissionLine>> get_member_permissions(db::Connection& conn,
                                                                         const MemberContext& caller,
                                                                         std::string_view membership_id);

struct PermissionOverrideInput {
    std::string membership_id;
    std::string permission;       // a catalogue key, exactly
    std::optional<bool> granted;  // none clears the override
};

// Needs gerer_utilisateurs and a commerce that is not deleted; nobody changes
// their own permissions. Writes or clears the override and captures the
// membership's whole set, both or neither.
[[nodiscard]] Status set_permission_override(db::Connection& conn, const MemberContext& caller,
                                             const PermissionOverrideInput& input);

}  // namespace tarveno::members

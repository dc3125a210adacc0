// core/members/types.hpp
// The plain structs that the member, permission and workstation functions
// take and give.
#pragma once

#include <optional>
#include <string>

namespace tarveno::members {

// One member of the commerce, as the member routes answer it.
struct Member {
    std::string membership_id;
    std::string account_id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::string role;
    std::string mstatus;
    std::optional<std::string> joined_at;
    bool web_access = false;

    bool operator==(const Member&) const = default;
};

// One line of a member's permission list.
struct PermissionLine {
    std::string key;
    std::string label;
    std::string group;
    bool role_default = false;
    bool effective = false;
    bool overridden = false;

    bool operator==(const PermissionLine&) const = default;
};

// One workstation of the commerce.
struct Poste {
    std::string id;
    std::string name;
    std::optional<std::string> poste_type;  // column `type`
    std::optional<std::string> os;
    bool scanner = false;
    std::optional<std::string> printer;
    bool drawer = false;
    std::string status;
    std::optional<std::string> last_seen_at;

    bool operator==(const Poste&) const = default;
};

// The body of a creation or an update: every field is replaced.
struct PosteInput {
    std::string name;
    std::optional<std::string> poste_type;
    std::optional<std::string> os;
    bool scanner = false;
    std::optional<std::string> printer;
    bool drawer = false;

    bool operator==(const PosteInput&) const = default;
};

}  // namespace tarveno::members

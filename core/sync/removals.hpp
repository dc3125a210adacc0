// core/sync/removals.hpp
// The memberships removed from each commerce, remembered for good: a removal
// is final, and no later record may write a removed membership again
// (membership ids are never reused; a person added again gets a new one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Remembers that the commerce removed the membership (by a route, a pulled
// record or a replay), and the device that removed it when known;
// remembering it twice keeps the first.
[[nodiscard]] Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view membership_id, std::string_view removed_at,
                                                 std::optional<std::string_view> removed_by);

// A membership's removal: when (the removal's record time) and by which
// device (none when not known).
struct MembershipRemoval {
    std::string removed_at;
    std::optional<std::string> removed_by;
};

// The commerce's removal of the membership, or none. A failed read is its error.
[[nodiscard]] Result<std::optional<MembershipRemoval>> membership_removal(db::Connection& conn,
                                                                          std::string_view commerce_id,
                                                                          std::string_view membership_id);

// Whether the commerce removed the membership. A failed read is its error.
[[nodiscard]] Result<bool> membership_was_removed(db::Connection& conn, std::string_view commerce_id,
                                                  std::string_view membership_id);

}  // namespace tarveno::sync

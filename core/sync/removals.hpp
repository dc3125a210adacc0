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
// record or a replay); remembering it twice keeps the first time.
[[nodiscard]] Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view membership_id, std::string_view removed_at);

// When the commerce removed the membership (the removal's record time), or
// none. A failed read is its error.
[[nodiscard]] Result<std::optional<std::string>> membership_removed_at(db::Connection& conn,
                                                                       std::string_view commerce_id,
                                                                       std::string_view membership_id);

// Whether the commerce removed the membership. A failed read is its error.
[[nodiscard]] Result<bool> membership_was_removed(db::Connection& conn, std::string_view commerce_id,
                                                  std::string_view membership_id);

}  // namespace tarveno::sync

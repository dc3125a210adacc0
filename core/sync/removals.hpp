// core/sync/removals.hpp
// The memberships removed from each commerce, remembered for good: a removal
// is final, and no later record may write a removed membership again
// (membership ids are never reused; a person added again gets a new one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Remembers that the commerce removed the membership (by a route, a pulled
// record or a replay): the removal's record, its stamp and the device that
// removed it when known. Of several removals of one membership (made on two
// installations before either saw the other's), every installation keeps the
// same one, whatever order they come in: the first by stamp, then record id.
[[nodiscard]] Status remember_removed_membership(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view membership_id, const Stamp& removed_at,
                                                 std::string_view record_id,
                                                 std::optional<std::string_view> removed_by);

// A membership's removal: when (its record's stamp), by which record (none
// for a removal remembered before records were kept) and by which device
// (none when not known).
struct MembershipRemoval {
    Stamp removed_at;
    std::optional<std::string> record_id;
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

// core/members/postes.hpp
// The workstations of a commerce ("postes"): the points of sale of the shop
// with their peripherals. Every operation needs modifier_parametres, the
// list included; a creation or an update is captured as a "poste" change
// record, a deletion is refused while a sale or a cash session names the
// workstation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/members/types.hpp"

namespace tarveno::members {

// In creation order (no deleted-commerce check).
[[nodiscard]] Result<std::vector<Poste>> list_postes(db::Connection& conn, const MemberContext& caller);
// One workstation of the commerce; none is "Poste introuvable.", a failed
// read its database error.
[[nodiscard]] Result<Poste> get_poste(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view poste_id);
// The row and its change record, both or neither.
[[nodiscard]] Result<Poste> create_poste(db::Connection& conn, const MemberContext& caller,
                                         const PosteInput& input);
[[nodiscard]] Result<Poste> update_poste(db::Connection& conn, const MemberContext& caller,
                                         std::string_view poste_id, const PosteInput& input);
// No change record.
[[nodiscard]] Status delete_poste(db::Connection& conn, const MemberContext& caller,
                                  std::string_view poste_id);

}  // namespace tarveno::members

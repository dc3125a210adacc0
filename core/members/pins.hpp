// core/members/pins.hpp
// PIN codes set through the member routes: a provisional PIN given by a
// manager, and a member's own new PIN. Argon2 (hashing and checking the old
// PIN) never runs while a connection is held, so each change is a check on
// one connection, the Argon2 work with none, and a store on a connection
// again that verifies, under the write lock, that nothing moved meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::members {

// gerer_utilisateurs, the member of the caller's commerce (none: not found)
// and the PIN format for that member's role. Gives the member's account id.
[[nodiscard]] Result<std::string> check_provisional_pin(db::Connection& conn, const MemberContext& caller,
                                                        std::string_view membership_id, std::string_view pin);
// Stores the hash as a provisional PIN that opens only the caller's commerce,
// with the account's change record, in one transaction. The permission and
// the membership are checked again; gives the account id.
[[nodiscard]] Result<std::string> store_provisional_pin(db::Connection& conn, const MemberContext& caller,
                                                        std::string_view membership_id,
                                                        std::string_view pin_hash);

// The PIN format for the caller's role in the commerce (the empty role when
// none), then the account's stored PIN hash (none or empty: no PIN yet).
// An account that cannot be read is not found.
[[nodiscard]] Result<std::optional<std::string>> check_own_pin(db::Connection& conn,
                                                               std::string_view account_id,
                                                               std::string_view commerce_id,
                                                               std::string_view new_pin);
// Stores the new hash (no longer provisional, no longer scoped) with the
// account's change record, in one transaction, provided the stored hash is
// still the one the old PIN was checked against; otherwise "Ancien code PIN
// incorrect.".
[[nodiscard]] Status store_own_pin(db::Connection& conn, std::string_view account_id,
                                   std::string_view commerce_id,
                                   const std::optional<std::string>& checked_hash, std::string_view new_hash);

}  // namespace tarveno::members

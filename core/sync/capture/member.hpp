// core/sync/capture/member.hpp
// Change records of people and machines: accounts, memberships, permission
// overrides and workstations.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "account" / "upsert": identity columns only (never password or PIN data).
// The account is read by its id alone and filed under the caller's commerce.
[[nodiscard]] Status capture_account(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view account_id, std::string_view now);

// "membership" / "upsert", with the commerce id in the payload and `now` as
// updated_at when the row has none.
[[nodiscard]] Status capture_membership(db::Connection& conn, std::string_view commerce_id,
                                        std::string_view membership_id, std::string_view now);

// "membership_perms" / "replace": every override row of the membership.
[[nodiscard]] Status capture_membership_permissions(db::Connection& conn, std::string_view commerce_id,
                                                    std::string_view membership_id, std::string_view now);

// "poste" / "upsert".
[[nodiscard]] Status capture_workstation(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view workstation_id, std::string_view now);

}  // namespace tarveno::sync

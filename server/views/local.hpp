// server/views/local.hpp
// Read views of the sign-in screen of local mode: the accounts that may sign
// in to a commerce and the commerces that this installation holds.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::read {

// The active members' accounts of the commerce by name: {"a_password",
// "a_pin", "id", "nom", "photo"} (photo null when empty).
[[nodiscard]] Result<nlohmann::json> read_local_account_rows(db::Connection& conn,
                                                             std::string_view commerce_id);

// The commerces not deleted, oldest first: {"cloud", "derniere_synchro",
// "id", "logo", "nom"}; cloud is true when a refresh token is stored.
[[nodiscard]] Result<nlohmann::json> read_local_commerce_rows(db::Connection& conn);

}  // namespace tarveno::read

// server/views/parties.hpp
// Read views of the commerce's customers and suppliers, with their running
// balances.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::read {

// Every customer of the commerce not marked "Supprimé", by name: the array
// under "clients". The 30-day purchase window is taken from the clock.
[[nodiscard]] Result<nlohmann::json> read_client_rows(db::Connection& conn, std::string_view commerce_id);

// Every supplier of the commerce not marked "Supprimé", by name: the array
// under "fournisseurs".
[[nodiscard]] Result<nlohmann::json> read_supplier_rows(db::Connection& conn, std::string_view commerce_id);

}  // namespace tarveno::read

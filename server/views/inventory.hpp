// server/views/inventory.hpp
// Read views of stock-taking sessions and of the lines of one session.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// The 100 newest sessions of the commerce: the array under "inventaires".
[[nodiscard]] Status write_inventory_session_rows(db::Connection& conn, std::string_view commerce_id,
                                                  JsonWriter& w);

// The count lines of one session of the commerce, by product name: the array
// under "lignes" (empty for a session of another commerce).
[[nodiscard]] Status write_inventory_line_rows(db::Connection& conn, std::string_view session_id,
                                               std::string_view commerce_id, JsonWriter& w);

}  // namespace tarveno::read

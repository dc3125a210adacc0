// core/sync/capture/customer.hpp
// Change records of the customer side: clients and customer advances (a
// customer credit and its payments: core/sync/capture/balances).
#pragma once

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "client" with the caller's word ("insert" or "update").
[[nodiscard]] Status capture_client(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view client_id, std::string_view operation,
                                    std::string_view now);

// "customer_advance" / "insert". An advance row that does not exist in the
// commerce (its insert may have been ignored) appends nothing and succeeds;
// any other failure, a row that cannot be read included, is returned.
[[nodiscard]] Status capture_customer_advance(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view advance_id, std::string_view now);

}  // namespace tarveno::sync

// core/sync/capture/expense.hpp
// Change record of expenses.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "expense" / "insert", for the creation and the cancellation alike.
[[nodiscard]] Status capture_expense(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view expense_id, std::string_view now);

}  // namespace tarveno::sync

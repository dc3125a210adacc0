// core/sync/checks/expenses.hpp
// The coherence check of an expense record, run before a pulled expense is
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/sync/refs.hpp"

namespace tarveno {

// Coherence of an expense pulled from another device: a positive finite
// amount, and an account (when named) of the same commerce.
[[nodiscard]] CheckOutcome validate_expense(db::Connection& conn, std::string_view commerce_id,
                                            const std::optional<std::string>& treasury_account_id, double amount);

}  // namespace tarveno

// core/cash/amounts.hpp
// Money helpers of the cash register and the treasury: the identifiers of
// their rows and the bounds of an amount received from a request. Amounts in
// refusal messages are written by fixed_amount (core/commerce/money).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/commerce/money.hpp"

namespace tarveno {

// Above this, an amount cannot be rounded to three decimals exactly by a
// double; no shop amount comes near it.
inline constexpr double kMaxMoneyAmount = 1e12;

inline constexpr std::string_view kInvalidAmountText = "Montant invalide.";

// Validation "Montant invalide." for a value that is not a finite number, or
// whose magnitude is above kMaxMoneyAmount.
[[nodiscard]] Status require_sane_amount(double amount);

// The prefix followed by a fresh version-4 UUID in its hyphenated lower-case
// form: "CSH-1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string new_money_id(std::string_view prefix);

}  // namespace tarveno

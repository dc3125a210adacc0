// core/partners/common.hpp
// What the customer, credit, supplier, purchase and debt operations share:
// the caller check, the money scale of the commerce and amounts in texts.
// Record ids come from core/cash/amounts, fixed amounts and the money scale
// type from core/commerce/money.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/commerce/money.hpp"

namespace tarveno::partners {

// The caller's permission, then the refusal of a deleted commerce.
[[nodiscard]] Status check_caller(db::Connection& conn, const MemberContext& caller, PermissionKey key);

// The money scale of the commerce's currency.
Result<MoneyScale> money_scale_of(db::Connection& conn, const std::string& commerce_id);

// An amount in an audit detail or a request text: the shortest decimal text
// that reads back as the same number, no exponent, no ".0" (1500, 12.5).
std::string shortest_amount(double amount);

// The refusal of a payment without an account when the caller has no open
// cash session of their own.
inline constexpr std::string_view kNoSessionForPaymentText =
    "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.";

// A treasury account id that names an account: present and not empty.
std::optional<std::string> named_account(const std::optional<std::string>& account_id);

}  // namespace tarveno::partners

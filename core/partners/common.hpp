// core/partners/common.hpp
// What the customer, credit, supplier, purchase and debt operations share:
// record ids, the caller check, the money scale of the commerce and the two
// ways of writing an amount in a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::partners {

// The prefix followed by a fresh version-4 UUID in its hyphenated lower-case
// form: "CL-1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string new_record_id(std::string_view prefix);

// The caller's permission, then the refusal of a deleted commerce.
Status check_caller(db::Connection& conn, const MemberContext& caller, PermissionKey key);

// The decimals of the commerce's currency and what follows from them.
struct MoneyScale {
    int decimals = 0;
    // 10^decimals: minor units in one unit of the currency.
    double unit = 1.0;
    // Half of the smallest unit: two amounts closer than this are equal.
    double tolerance = 0.5;

    // Rounded to the currency's decimals, halves away from zero.
    double round(double amount) const;
};
MoneyScale money_scale_of(db::Connection& conn, const std::string& commerce_id);
MoneyScale money_scale_for_decimals(int decimals);

// An amount in a refusal message: fixed notation with exactly the currency's
// decimals, a point, no grouping ("12.50", "125").
std::string fixed_amount(double amount, int decimals);

// An amount in an audit detail or a request text: the shortest decimal text
// that reads back as the same number, no exponent, no ".0" (1500, 12.5).
std::string shortest_amount(double amount);

// "Le montant doit être supérieur à 0."
inline constexpr std::string_view kAmountNotPositiveText = "Le montant doit être supérieur à 0.";
// "Aucune caisse ouverte à votre nom : …"
inline constexpr std::string_view kNoOwnCashSessionText =
    "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.";

// A treasury account id that names an account: present and not empty.
std::optional<std::string> named_account(const std::optional<std::string>& account_id);

}  // namespace tarveno::partners

namespace tarveno::partners {

// Sets or clears the due date of one customer credit or supplier debt of the
// caller's commerce and appends its change record, both in one savepoint.
// `table` is "customer_credits" or "supplier_debts", `entity_type` the change
// record's type; no row of the commerce is refused with `missing_text`.
[[nodiscard]] Status set_due_date(db::Connection& conn, const MemberContext& caller, PermissionKey key,
                                  std::string_view table, std::string_view entity_type, std::string_view id,
                                  const std::optional<std::string>& due_date, std::string_view missing_text);

}  // namespace tarveno::partners

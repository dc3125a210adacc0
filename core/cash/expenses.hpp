// core/cash/expenses.hpp
// Expenses: money the commerce pays for its own running, from a treasury
// account or from the caller's cash drawer; and their cancellation, which puts
// the money back where it came from. (The coherence check of an expense
// received from another device is core/sync/checks/expenses.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

inline constexpr std::string_view kLabelRequiredText = "Le libellé est requis.";
inline constexpr std::string_view kNoSessionForExpenseText =
    "Aucune caisse ouverte à votre nom : ouvrez une caisse ou choisissez un compte de trésorerie.";
inline constexpr std::string_view kExpenseAlreadyCancelledText = "Cette dépense est déjà annulée.";
inline constexpr std::string_view kExpenseSessionClosedText =
    "La caisse d'origine de cette dépense est clôturée : annulation en espèces impossible. Faites une "
    "correction de trésorerie.";
inline constexpr std::string_view kOpenDrawerToCancelText =
    "Ouvrez votre caisse pour annuler une dépense réglée en espèces.";

// Records and pays an expense (gerer_depenses). A repeat under the same
// idempotency key answers the expense already recorded and writes nothing; a
// blank key is no key.
[[nodiscard]] Result<ExpenseOutput> create_expense(db::Connection& conn, const MemberContext& caller,
                                                   const CreateExpenseInput& input);

// Cancels an expense of the commerce and puts its money back (gerer_depenses).
[[nodiscard]] Status cancel_expense(db::Connection& conn, const MemberContext& caller, const std::string& expense_id);

}  // namespace tarveno

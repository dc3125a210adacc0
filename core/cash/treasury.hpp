// core/cash/treasury.hpp
// Treasury accounts: creation with the opening balance, edit, activation,
// deletion; and the guards that every operation moving money through an
// account calls: the one conditional debit, the balance checks, the active
// and origin account checks, the credit, and the payment-mode rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

inline constexpr std::string_view kAccountMissingText = "Compte de trésorerie introuvable ou supprimé.";
inline constexpr std::string_view kAccountInactiveText =
    "Ce compte de trésorerie est désactivé : choisissez un compte actif.";
inline constexpr std::string_view kConcurrentDebitText =
    "Solde insuffisant sur ce compte (opération concurrente) — réessayez.";
inline constexpr std::string_view kAccountNotUsableText = "Compte de trésorerie introuvable, inactif ou supprimé.";
inline constexpr std::string_view kOriginAccountMissingText =
    "Correction impossible : le compte de trésorerie d'origine est introuvable ou supprimé.";
inline constexpr std::string_view kAccountTitleRequiredText = "Le nom du compte est requis.";
inline constexpr std::string_view kNegativeOpeningBalanceText = "Le solde d'ouverture ne peut pas être négatif.";
inline constexpr std::string_view kAccountHoldsMoneyText =
    "Impossible de supprimer un compte qui contient encore un solde. Videz-le d'abord (transfert).";

// The guarded debit: one conditional statement takes `amount` from the
// balance only while the account of the commerce
// exists, is active, is not deleted and holds amount − half a unit or more,
// so two debits can never both pass on one balance. When it changes nothing,
// the refusal of check_active_account_balance, else "Solde insuffisant sur ce
// compte (opération concurrente) — réessayez.". Writes no movement: the
// caller records it in the same transaction.
[[nodiscard]] Status debit_treasury_account(db::Connection& conn, const std::string& commerce_id,
                              const std::string& account_id, double amount, const std::string& now);

// Adds `amount` (negative: takes it) to the balance of an account of the
// commerce, without condition. Callers check the account first; the
// changed-row count is not read.
//
// Both postings round the new balance like round_amount: to the currency,
// or to whole units from kWholeUnitsFrom on, where SQLite's ROUND with
// decimals no longer gives the value back. With amounts already rounded to
// the currency, the balance moves by exactly the movement recorded beside it.
[[nodiscard]] Status credit_treasury_account(db::Connection& conn, const std::string& commerce_id,
                               const std::string& account_id, double amount, const std::string& now);

// Read-only checks. Account missing, deleted or of another commerce: "Compte
// de trésorerie introuvable ou supprimé."; inactive (first one only): "Ce
// compte de trésorerie est désactivé : choisissez un compte actif."; amount
// above balance + half a unit: "Solde insuffisant sur ce compte : <balance>
// disponible, <amount> demandé.".
[[nodiscard]] Status check_active_account_balance(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& account_id, double amount);
[[nodiscard]] Status check_account_balance(db::Connection& conn, const std::string& commerce_id,
                             const std::string& account_id, double amount);

// "Compte de trésorerie introuvable, inactif ou supprimé." unless the account
// of the commerce is active and not deleted. Before money goes into an account.
[[nodiscard]] Status require_active_treasury_account(db::Connection& conn, const std::string& commerce_id,
                                       const std::string& account_id);

// "Correction impossible : le compte de trésorerie d'origine est introuvable ou
// supprimé." unless the account of the commerce exists and is not deleted
// (inactive passes). Before money goes back to the account it came from.
[[nodiscard]] Status require_origin_treasury_account(db::Connection& conn, const std::string& commerce_id,
                                       const std::string& account_id);

// A payment mode without an account must name cash, credit or an advance
// ("comptant", "espèce", "cash", "caisse", "crédit", "avance", ...); an empty
// mode passes. No database access.
[[nodiscard]] Status require_account_for_payment_mode(std::string_view mode_label,
                                        const std::optional<std::string>& account_id);

// The account operations (transferts_tresorerie). The creation writes the
// account, its opening movement and their change records together.
[[nodiscard]] Result<TreasuryAccountOutput> create_treasury_account(db::Connection& conn,
                                                                    const MemberContext& caller,
                                                                    const CreateAccountInput& input);
[[nodiscard]] Status update_treasury_account(db::Connection& conn, const MemberContext& caller,
                                             const UpdateAccountInput& input);
[[nodiscard]] Status set_treasury_account_active(db::Connection& conn, const MemberContext& caller,
                                   const std::string& account_id, bool active);
// A used account (named by any money row or movement) is kept with deleted=1;
// an unused one is removed.
[[nodiscard]] Status delete_treasury_account(db::Connection& conn, const MemberContext& caller, const std::string& account_id);

}  // namespace tarveno

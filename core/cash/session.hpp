// core/cash/session.hpp
// Cash sessions: a seller's drawer from opening to closing. The lookup of a
// seller's open session and the cash rule that other money operations call,
// the cash-out guard, opening with the initial fund, the seller's deposits
// and withdrawals, the session report and its drawer movements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

inline constexpr std::string_view kNoCashSessionForPayoutText = "Aucune caisse ouverte pour ce décaissement.";
inline constexpr std::string_view kNegativeFundText = "Le fond de caisse ne peut pas être négatif.";
inline constexpr std::string_view kAlreadyOpenText =
    "Vous avez déjà une caisse ouverte (peut-être sur un autre appareil). Clôturez-la avant d'en ouvrir une "
    "nouvelle.";
inline constexpr std::string_view kAmountNotPositiveText = "Le montant doit être supérieur à 0.";
inline constexpr std::string_view kBadCashMovementTypeText = "Type de mouvement invalide.";
inline constexpr std::string_view kCashOutReasonText = "Un motif est requis pour une sortie de caisse.";
inline constexpr std::string_view kNoOwnCashSessionText = "Aucune caisse ouverte à votre nom.";
inline constexpr std::string_view kInitialFundDetail = "Espèces présentes dans le tiroir à l'ouverture";

// The id of the seller's open session in the commerce (the latest opened when
// several qualify). Sessions pulled from another installation carry a device
// id and never count. None when the seller has no open session; a failed
// read is its error.
Result<std::optional<std::string>> find_open_cash_session(db::Connection& conn, std::string_view commerce_id,
                                                          std::string_view seller_id);

// The base plus the cash that went into or out of the session's drawer (the
// cash rule; the initial fund movement left out), or the read's error.
Result<double> sum_cash_session_movements(db::Connection& conn, std::string_view session_id, double base);

// Whether the session is a drawer that can pay cash out here: open, of the
// commerce, and this installation's own (a session pulled from another
// installation belongs to that device, and no cash of this one is booked into
// it). Returns and cancellations ask it of the drawer that took a sale's cash.
[[nodiscard]] Result<bool> is_cash_session_open_here(db::Connection& conn, std::string_view commerce_id,
                                                     std::string_view session_id);

// Succeeds when the open session of the commerce holds at least `amount` in
// cash (both rounded to the currency, half a unit of tolerance). A session
// that is missing, closed, of another commerce or pulled from another
// installation is refused with "Aucune caisse ouverte pour ce
// décaissement."; too little cash with "Espèces
// insuffisantes en caisse : disponible <cash>, demandé <amount>.". Writes
// nothing and opens no transaction: call it inside the caller's IMMEDIATE
// transaction, before the cash movement it guards.
[[nodiscard]] Status check_cash_available(db::Connection& conn, const std::string& commerce_id,
                            const std::string& session_id, double amount);

// The "Fond initial" movement of a session opened with money in the drawer;
// nothing for an amount of 0 or less. Writes the row and its change record.
[[nodiscard]] Status insert_initial_fund_movement(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& session_id, const std::string& seller_id, double amount,
                                    const std::string& now);

// Opens the caller's session with its initial fund (ouvrir_fermer_caisse).
[[nodiscard]] Result<CashSessionOutput> open_cash_session(db::Connection& conn, const MemberContext& caller,
                                                          double initial_fund);

// A deposit ("Apport") or withdrawal ("Sortie") of the caller's open session.
[[nodiscard]] Result<CashMovementOutput> add_cash_movement(db::Connection& conn, const MemberContext& caller,
                                                           const AddMovementInput& input);

// The report of one session of the commerce; not found for a missing session
// or one of another commerce.
[[nodiscard]] Result<CashSessionOutput> cash_session_report(db::Connection& conn, std::string_view session_id,
                                                            std::string_view commerce_id);

// The report of the caller's open session, or none. No permission is asked.
[[nodiscard]] Result<std::optional<CashSessionOutput>> get_open_cash_session(db::Connection& conn,
                                                                             const MemberContext& caller);

// The drawer movements of one session of the commerce, newest first, at most
// 200; empty for a session of another commerce.
[[nodiscard]] Result<std::vector<CashMovementOutput>> list_cash_movements(db::Connection& conn,
                                                                          std::string_view commerce_id,
                                                                          std::string_view session_id);

}  // namespace tarveno

// core/cash/closing.hpp
// Closing a cash session with its counted cash, and the handover of that cash
// into a treasury account: at once when the closer may move treasury money
// and names an account, else later through a validation.
#pragma once

#include <optional>
#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

inline constexpr std::string_view kNegativeCountText = "Le montant compté ne peut pas être négatif.";
inline constexpr std::string_view kCloseOwnOnlyText = "Vous ne pouvez clôturer que votre propre caisse.";
inline constexpr std::string_view kAlreadyClosedText = "Cette caisse est déjà clôturée.";
inline constexpr std::string_view kNegativeReceivedText = "Le montant reçu ne peut pas être négatif.";

struct CloseCashSessionInput {
    std::string session_id;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> breakdown;
    double counted_cash = 0;
};

struct ValidateHandoverInput {
    std::optional<double> received;
    std::string handover_id;
    std::string cash_account_id;
};

struct HandoverValidationResult {
    double received = 0;
    double validation_gap = 0;
};

// Closes the session (ouvrir_fermer_caisse; another seller's session needs
// voir_rapports too) and writes its handover, validated at once when an
// account is named and the closer holds transferts_tresorerie.
[[nodiscard]] Result<CashSessionOutput> close_cash_session(db::Connection& conn, const MemberContext& caller,
                                                           const CloseCashSessionInput& input);

// Puts a pending handover's received cash into an account
// (transferts_tresorerie). A handover already validated is not found.
[[nodiscard]] Result<HandoverValidationResult> validate_cash_handover(db::Connection& conn, const MemberContext& caller,
                                                        const ValidateHandoverInput& input);

}  // namespace tarveno

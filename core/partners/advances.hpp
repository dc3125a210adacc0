// core/partners/advances.hpp
// Customer advances: the balance that the signed rows of customer_advances
// make, and the refund of part of that balance from a treasury account. The
// rows themselves are posted by the ledger (core/cash/ledger.hpp).
#pragma once

#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

// The customer's advance balance in the commerce: the sum of its rows, as
// SQLite adds them (not rounded); 0 without rows. A failed read is its error.
Result<double> sum_customer_advances(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view client_id);

inline constexpr std::string_view kRefundNotPositiveText = "Le montant du remboursement doit être supérieur à 0.";
inline constexpr std::string_view kClientUnknownText = "Client introuvable pour ce commerce.";

// Pays part of a customer's advance balance back out of a treasury account
// (transferts_tresorerie), in one IMMEDIATE transaction: the guarded debit,
// its "advance_refund" movement and a negative "remboursement" advance row,
// each with its change record. Answers the balance after the refund. An
// amount that is not above 0, or rounds to 0 in the currency, is refused
// with "Le montant du remboursement doit être supérieur à 0.".
[[nodiscard]] Result<double> refund_client_advance(db::Connection& conn, const MemberContext& caller,
                                                   const std::string& client_id, double amount,
                                                   const std::string& treasury_account_id);

}  // namespace tarveno

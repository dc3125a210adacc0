// core/partners/debts.hpp
// Supplier debts after their purchase: their payments out of a treasury
// account or the caller's own cash session, and their due dates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

inline constexpr std::string_view kDebtNotFoundText = "Dette introuvable.";

struct DebtPaymentDone {
    std::string debt_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;
};

// One payment of a debt of the caller's commerce (paiement_fournisseur), in
// one IMMEDIATE transaction: the payment row, the debt's paid/remaining/status,
// the money out of the named account (guarded debit) or else out of the
// caller's own open cash session (while it holds the cash), the purchase's
// paid/remaining, the change records and the idempotency key. A repeat under
// the same key (read inside the transaction) answers the first payment and
// writes nothing; an empty or blank key is no key. An amount that is not
// above 0, or rounds to 0 in the currency, is refused with "Le montant doit
// être supérieur à 0.". An unknown debt, or one of another commerce, is the
// not-found error.
[[nodiscard]] Result<DebtPaymentDone> pay_supplier_debt(db::Connection& conn, const MemberContext& caller,
                                                        const std::string& debt_id, double amount,
                                                        const std::string& mode_label,
                                                        const std::optional<std::string>& treasury_account_id,
                                                        const std::optional<std::string>& idempotency_key);

// The audit detail of a payment: "Paiement fournisseur de <amount>".
std::string debt_payment_audit_detail(double amount);

// Sets or clears the due date of a debt of the caller's commerce, with its
// change record. Needs paiement_fournisseur.
[[nodiscard]] Status set_debt_due_date(db::Connection& conn, const MemberContext& caller, std::string_view debt_id,
                                       const std::optional<std::string>& due_date);

}  // namespace tarveno

// core/partners/credits.hpp
// Customer credits after their sale: the payments that pay them off into a
// treasury account or the caller's own cash session, and their due dates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

inline constexpr std::string_view kCreditNotFoundText = "Crédit introuvable.";

// What a payment leaves: the credit's remaining amount and status after it.
struct CreditPaymentDone {
    std::string credit_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;
};

// One payment of a credit of the caller's commerce (creer_vente), in one
// IMMEDIATE transaction: the payment row, the credit's paid/remaining/status,
// the money into the named account or else the caller's own open cash
// session, the sale's received/remaining/state, the change records and the
// idempotency key. A repeat of a request under the same key (read inside the
// transaction) answers the first payment and writes nothing; an empty or
// blank key is no key. An amount that is not above 0, or that rounds to 0 in
// the commerce's currency, is refused with "Le montant doit être supérieur à
// 0.". An unknown credit, or one of another commerce, is the not-found error.
[[nodiscard]] Result<CreditPaymentDone> pay_customer_credit(db::Connection& conn, const MemberContext& caller,
                                                            const std::string& credit_id, double amount,
                                                            const std::string& mode_label,
                                                            const std::optional<std::string>& treasury_account_id,
                                                            const std::optional<std::string>& idempotency_key);

// The audit detail of a payment: "Encaissement crédit client de <amount>".
std::string credit_payment_audit_detail(double amount);

// Sets (a "%Y-%m-%d" date, or a date-time cut to its date) or clears (none or
// blank) the due date of a credit of the caller's commerce, with its change
// record. Needs creer_vente.
[[nodiscard]] Status set_credit_due_date(db::Connection& conn, const MemberContext& caller,
                                         std::string_view credit_id, const std::optional<std::string>& due_date);

}  // namespace tarveno

// core/sync/checks/balances.hpp
// Coherence checks of customer credits, supplier debts and debt payments, as
// a change record carries them: run by the appliers of pulled records before
// they write anything.
#pragma once

#include <optional>
#include <string>

#include "core/base/db.hpp"
#include "core/sync/balance_rows.hpp"
#include "core/sync/refs.hpp"

namespace tarveno {

// A balance as a change record carries it: missing or non-numeric amounts
// read as 0, missing or non-text ids as none.
struct BalanceCheck {
    std::string commerce_id;
    std::optional<std::string> party_id;
    std::optional<std::string> document_id;
    double initial = 0;
    double paid = 0;
    double remaining = 0;
};

// Amounts finite and not negative, paid and remaining within the initial
// amount (half a unit allowed), party and document not of another commerce
// (a missing one passes). Writes nothing.
[[nodiscard]] CheckOutcome validate_balance(db::Connection& conn, const sync::BalanceRows& kind,
                                            const BalanceCheck& balance);

// A supplier debt payment as a change record carries it.
struct DebtPaymentCheck {
    std::string commerce_id;
    std::string debt_id;
    double amount = 0;
    std::optional<std::string> treasury_account_id;
};

// Amount finite and above 0; the debt not of another commerce (a missing one
// passes); the account, when named, present (else EnAttente) and of the
// commerce. Writes nothing.
[[nodiscard]] CheckOutcome validate_debt_payment(db::Connection& conn, const DebtPaymentCheck& payment);

}  // namespace tarveno

// records/money.hpp
// Request records of the cash register, treasury, expense, credit and debt
// payment routes.
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cash/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/caisse/ouvrir".
struct OpenSessionInput {
    double initial_fund = 0;

    bool operator==(const OpenSessionInput&) const = default;
};
TV_DESCRIBE(OpenSessionInput)

using AddMovementInput = ::tarveno::AddMovementInput;
TV_DESCRIBE(AddMovementInput)

// Body of "POST /api/caisse/:id/fermer".
struct CloseSessionBody {
    double counted_cash = 0;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> breakdown;

    bool operator==(const CloseSessionBody&) const = default;
};
TV_DESCRIBE(CloseSessionBody)

// Body of "POST /api/tresorerie/remises/:id/valider".
struct ValiderRemiseBody {
    std::string cash_account_id;
    std::optional<double> received;

    bool operator==(const ValiderRemiseBody&) const = default;
};
TV_DESCRIBE(ValiderRemiseBody)

using CreateAccountInput = ::tarveno::CreateAccountInput;
TV_DESCRIBE(CreateAccountInput)

using UpdateAccountInput = ::tarveno::UpdateAccountInput;
TV_DESCRIBE(UpdateAccountInput)

// Body of "POST /api/tresorerie/comptes/:id/actif".
struct ActifBody {
    bool active = false;

    bool operator==(const ActifBody&) const = default;
};
TV_DESCRIBE(ActifBody)

using CreateTransferInput = ::tarveno::CreateTransferInput;
TV_DESCRIBE(CreateTransferInput)

using ManualMovementInput = ::tarveno::ManualMovementInput;
TV_DESCRIBE(ManualMovementInput)

using CreateExpenseInput = ::tarveno::CreateExpenseInput;
TV_DESCRIBE(CreateExpenseInput)

// Body of "POST /api/credits/:id/paiements" and "POST /api/dettes/:id/paiements".
struct PayCreditBody {
    double amount = 0;
    std::string mode_label;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> idempotency_key;

    bool operator==(const PayCreditBody&) const = default;
};
TV_DESCRIBE(PayCreditBody)

// Body of "POST /api/credits/:id/echeance" and "POST /api/dettes/:id/echeance".
struct EcheanceBody {
    std::optional<std::string> due_date;

    bool operator==(const EcheanceBody&) const = default;
};
TV_DESCRIBE(EcheanceBody)

}  // namespace tarveno::records

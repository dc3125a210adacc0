// records/money.hpp
// Request records of the cash register, treasury, expense, credit and debt
// payment routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/caisse/ouvrir".
struct OpenSessionInput {
    double initial_fund = 0;

    static const RecordDesc& desc();
    bool operator==(const OpenSessionInput&) const = default;
};

// Body of "POST /api/caisse/mouvement".
struct AddMovementInput {
    std::string movement_type;
    std::optional<std::string> detail;
    double amount = 0;

    static const RecordDesc& desc();
    bool operator==(const AddMovementInput&) const = default;
};

// Body of "POST /api/caisse/:id/fermer".
struct CloseSessionBody {
    double counted_cash = 0;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> breakdown;

    static const RecordDesc& desc();
    bool operator==(const CloseSessionBody&) const = default;
};

// Body of "POST /api/tresorerie/remises/:id/valider".
struct ValiderRemiseBody {
    std::string cash_account_id;
    std::optional<double> received;

    static const RecordDesc& desc();
    bool operator==(const ValiderRemiseBody&) const = default;
};

// Body of "POST /api/tresorerie/comptes".
struct CreateAccountInput {
    std::string title;
    std::optional<std::string> subtitle;
    std::string account_type;
    double balance = 0;
    bool as_payment = false;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const CreateAccountInput&) const = default;
};

// Body of "POST /api/tresorerie/comptes/:id"; the route puts the path's id into id.
struct UpdateAccountInput {
    std::string id;
    std::string title;
    std::optional<std::string> subtitle;
    std::string account_type;
    bool as_payment = false;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const UpdateAccountInput&) const = default;
};

// Body of "POST /api/tresorerie/comptes/:id/actif".
struct ActifBody {
    bool active = false;

    static const RecordDesc& desc();
    bool operator==(const ActifBody&) const = default;
};

// Body of "POST /api/tresorerie/virements".
struct CreateTransferInput {
    std::string from_account_id;
    std::string to_account_id;
    double amount = 0;
    std::optional<std::string> title;
    std::optional<std::string> idempotency_key;

    static const RecordDesc& desc();
    bool operator==(const CreateTransferInput&) const = default;
};

// Body of "POST /api/tresorerie/mouvement".
struct ManualMovementInput {
    std::string account_id;
    double amount = 0;
    std::string kind;
    std::string motif;
    std::optional<std::string> idempotency_key;

    static const RecordDesc& desc();
    bool operator==(const ManualMovementInput&) const = default;
};

// Body of "POST /api/depenses".
struct CreateExpenseInput {
    std::string label;
    double amount = 0;
    std::optional<std::string> category;
    std::optional<std::string> beneficiary;
    std::optional<std::string> mode_label;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> note;
    std::optional<std::string> expense_date;
    std::optional<std::string> status;
    bool recurring = false;
    std::optional<std::string> idempotency_key;

    static const RecordDesc& desc();
    bool operator==(const CreateExpenseInput&) const = default;
};

// Body of "POST /api/credits/:id/paiements" and "POST /api/dettes/:id/paiements".
struct PayCreditBody {
    double amount = 0;
    std::string mode_label;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> idempotency_key;

    static const RecordDesc& desc();
    bool operator==(const PayCreditBody&) const = default;
};

// Body of "POST /api/credits/:id/echeance" and "POST /api/dettes/:id/echeance".
struct EcheanceBody {
    std::optional<std::string> due_date;

    static const RecordDesc& desc();
    bool operator==(const EcheanceBody&) const = default;
};

}  // namespace tarveno::records

// core/cash/types.hpp
// The plain structs that the cash-register, treasury and expense functions
// take and give (request fields and the answers built from stored rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarveno {

// Body of "POST /api/caisse/mouvement".
struct AddMovementInput {
    std::string movement_type;
    std::optional<std::string> detail;
    double amount = 0;

    bool operator==(const AddMovementInput&) const = default;
};

// Body of "POST /api/tresorerie/comptes".
struct CreateAccountInput {
    std::string title;
    std::optional<std::string> subtitle;
    std::string account_type;
    double balance = 0;
    bool as_payment = false;
    std::optional<std::string> note;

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

    bool operator==(const UpdateAccountInput&) const = default;
};

// Body of "POST /api/tresorerie/virements".
struct CreateTransferInput {
    std::string from_account_id;
    std::string to_account_id;
    double amount = 0;
    std::optional<std::string> title;
    std::optional<std::string> idempotency_key;

    bool operator==(const CreateTransferInput&) const = default;
};

// Body of "POST /api/tresorerie/mouvement".
struct ManualMovementInput {
    std::string account_id;
    double amount = 0;
    std::string kind;
    std::string motif;
    std::optional<std::string> idempotency_key;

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

    bool operator==(const CreateExpenseInput&) const = default;
};

// The sale payments of a cash session for one payment mode.
struct CashModeTotal {
    std::string mode_label;
    double amount = 0;
    std::int64_t count = 0;

    bool operator==(const CashModeTotal&) const = default;
};

// A cash-register session.
struct CashSessionOutput {
    std::string id;
    std::string session_ref;
    std::string seller_id;
    std::string seller_name;
    std::string status;
    double initial_fund = 0;
    std::string opened_at;
    std::optional<std::string> closed_at;
    double cash_expected = 0;
    std::optional<double> counted_cash;
    std::optional<double> gap;
    std::vector<CashModeTotal> by_mode;
    std::int64_t sales_count = 0;

    bool operator==(const CashSessionOutput&) const = default;
};

// A cash movement.
struct CashMovementOutput {
    std::string id;
    std::string movement_type;
    std::optional<std::string> detail;
    std::optional<std::string> mode_label;
    double amount = 0;
    std::string seller_name;
    std::string created_at;
    std::optional<std::string> sale_ref;

    bool operator==(const CashMovementOutput&) const = default;
};

// A treasury account created.
struct TreasuryAccountOutput {
    std::string id;
    std::string title;
    std::string account_type;
    double balance = 0;
    bool as_payment = false;

    bool operator==(const TreasuryAccountOutput&) const = default;
};

// A transfer between treasury accounts.
struct TransferOutput {
    std::string id;
    double amount = 0;

    bool operator==(const TransferOutput&) const = default;
};

// An expense recorded.
struct ExpenseOutput {
    std::string id;
    std::string reference;
    std::string label;
    double amount = 0;
    std::string status;

    bool operator==(const ExpenseOutput&) const = default;
};

}  // namespace tarveno

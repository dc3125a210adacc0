// records/answers.hpp
// Response records of the domain routes. Every key is written, in declared
// order; none is written as null; numbers go through json_number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// A sale (sale creation, quote conversion).
struct SaleOutput {
    std::string id;
    std::string ref;
    std::optional<std::string> client_id;
    std::optional<std::string> client_name;
    std::string seller_id;
    std::string seller_name;
    std::string state;
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    double received = 0;
    double remaining = 0;
    std::string created_at;
    std::string payment_labels;
    double returned_total = 0;

    static const RecordDesc& desc();
    bool operator==(const SaleOutput&) const = default;
};

// A return just recorded.
struct ReturnOutput {
    std::string return_id;
    double refund_amount = 0;
    std::string new_state;

    static const RecordDesc& desc();
    bool operator==(const ReturnOutput&) const = default;
};

// One line of a quote.
struct QuoteLineOutput {
    std::string id;
    std::optional<std::string> product_id;
    std::string product_code;
    std::string product_name;
    std::optional<std::string> variant;
    std::optional<std::string> unit_name;
    double qty = 0;
    double unit_price = 0;
    double line_total = 0;

    static const RecordDesc& desc();
    bool operator==(const QuoteLineOutput&) const = default;
};

// A quote with its lines.
struct QuoteOutput {
    std::string id;
    std::string ref;
    std::optional<std::string> client_id;
    std::optional<std::string> client_name;
    std::optional<std::string> client_phone;
    std::optional<std::string> seller_name;
    std::string statut;
    std::string currency;
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    std::optional<std::string> notes;
    std::optional<std::string> valid_until;
    std::optional<std::string> converted_sale_id;
    std::string created_at;
    std::vector<QuoteLineOutput> lines;

    static const RecordDesc& desc();
    bool operator==(const QuoteOutput&) const = default;
};

// One quote of the quote list (created_at before valid_until).
struct QuoteSummary {
    std::string id;
    std::string ref;
    std::optional<std::string> client_name;
    std::optional<std::string> client_phone;
    std::optional<std::string> seller_name;
    std::string statut;
    std::string currency;
    double total = 0;
    std::string created_at;
    std::optional<std::string> valid_until;

    static const RecordDesc& desc();
    bool operator==(const QuoteSummary&) const = default;
};

// A stock-taking session.
struct InventorySessionOutput {
    std::string id;
    std::string title;
    std::string scope;
    std::optional<std::string> scope_value;
    bool blind_count = false;
    std::optional<std::string> responsible_name;
    std::string status;
    std::string created_at;
    std::optional<std::string> closed_at;
    std::int64_t total_lines = 0;
    std::int64_t counted_lines = 0;
    std::int64_t variances = 0;

    static const RecordDesc& desc();
    bool operator==(const InventorySessionOutput&) const = default;
};

// One count line of a stock-taking session.
struct InventoryCountOutput {
    std::string id;
    std::string product_id;
    std::string product_code;
    std::string product_name;
    std::optional<std::string> variant_id;
    std::optional<std::string> variant_value;
    std::optional<double> system_qty;
    std::optional<double> counted_qty;
    std::optional<double> variance;
    bool applied = false;

    static const RecordDesc& desc();
    bool operator==(const InventoryCountOutput&) const = default;
};

// One image attachment.
struct PhotoOutput {
    std::string id;
    std::string data_url;

    static const RecordDesc& desc();
    bool operator==(const PhotoOutput&) const = default;
};

// The sale payments of a cash session for one payment mode.
struct CashModeTotal {
    std::string mode_label;
    double amount = 0;
    std::int64_t count = 0;

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
    bool operator==(const CashMovementOutput&) const = default;
};

// A product written.
struct ProductOutput {
    std::string id;
    std::string code;
    std::string name;

    static const RecordDesc& desc();
    bool operator==(const ProductOutput&) const = default;
};

// A treasury account created.
struct TreasuryAccountOutput {
    std::string id;
    std::string title;
    std::string account_type;
    double balance = 0;
    bool as_payment = false;

    static const RecordDesc& desc();
    bool operator==(const TreasuryAccountOutput&) const = default;
};

// A transfer between treasury accounts.
struct TransferOutput {
    std::string id;
    double amount = 0;

    static const RecordDesc& desc();
    bool operator==(const TransferOutput&) const = default;
};

// An expense recorded.
struct ExpenseOutput {
    std::string id;
    std::string reference;
    std::string label;
    double amount = 0;
    std::string status;

    static const RecordDesc& desc();
    bool operator==(const ExpenseOutput&) const = default;
};

// A customer written.
struct ClientOutput {
    std::string id;
    std::string name;

    static const RecordDesc& desc();
    bool operator==(const ClientOutput&) const = default;
};

// A supplier written.
struct SupplierOutput {
    std::string id;
    std::string name;

    static const RecordDesc& desc();
    bool operator==(const SupplierOutput&) const = default;
};

// A purchase order.
struct PurchaseOutput {
    std::string id;
    std::string purchase_ref;
    std::string supplier_name;
    std::string state;
    double amount = 0;
    double paid = 0;
    double remaining = 0;

    static const RecordDesc& desc();
    bool operator==(const PurchaseOutput&) const = default;
};

// A payment on a customer credit.
struct CreditPaymentOutput {
    std::string credit_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;

    static const RecordDesc& desc();
    bool operator==(const CreditPaymentOutput&) const = default;
};

// A payment on a supplier debt.
struct DebtPaymentOutput {
    std::string debt_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;

    static const RecordDesc& desc();
    bool operator==(const DebtPaymentOutput&) const = default;
};

}  // namespace tarveno::records

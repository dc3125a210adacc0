// core/sales/types.hpp
// The plain structs that the sale, return and quote functions take and give
// (request fields and the answers built from stored rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarveno::sales {

// One ticket line (element of items of CreateSaleInput).
struct SaleItemInput {
    std::string product_id;
    std::string product_code;
    std::string product_name;
    std::optional<std::string> variant;
    std::optional<std::string> unit_name;
    double qty = 0;
    double unit_price = 0;
    std::optional<double> orig_price;
    double unit_factor = 1;

    bool operator==(const SaleItemInput&) const = default;
};

// One payment part (element of payments of CreateSaleInput).
struct SalePaymentInput {
    std::optional<std::string> treasury_account_id;
    std::string mode_label;
    double amount = 0;

    bool operator==(const SalePaymentInput&) const = default;
};

// Body of "POST /api/ventes" and "POST /api/devis/:id/convertir".
struct CreateSaleInput {
    std::optional<std::string> client_id;
    std::vector<SaleItemInput> items;
    std::vector<SalePaymentInput> payments;
    double discount = 0;
    std::optional<std::string> cash_session_id;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> due_date;

    bool operator==(const CreateSaleInput&) const = default;
};

// One returned line (element of items of CreateReturnInput).
struct ReturnItemInput {
    std::string sale_item_id;
    double qty = 0;

    bool operator==(const ReturnItemInput&) const = default;
};

// Body of "POST /api/ventes/:id/retour"; the route puts the path's id into sale_id.
struct CreateReturnInput {
    std::string sale_id;
    std::vector<ReturnItemInput> items;
    std::optional<std::string> reason;
    std::optional<std::string> refund_mode;
    std::optional<std::string> refund_account_id;

    bool operator==(const CreateReturnInput&) const = default;
};

// One quote line (element of lines of CreateQuoteInput).
struct QuoteLineInput {
    std::optional<std::string> product_id;
    std::string product_code;
    std::string product_name;
    std::optional<std::string> variant;
    std::optional<std::string> unit_name;
    double qty = 0;
    double unit_price = 0;

    bool operator==(const QuoteLineInput&) const = default;
};

// Body of "POST /api/devis" and "POST /api/devis/:id".
struct CreateQuoteInput {
    std::optional<std::string> client_id;
    std::optional<std::string> client_name;
    std::optional<std::string> client_phone;
    std::optional<std::string> notes;
    std::optional<std::string> valid_until;
    double discount = 0;
    std::vector<QuoteLineInput> lines;

    bool operator==(const CreateQuoteInput&) const = default;
};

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

    bool operator==(const SaleOutput&) const = default;
};

// A return just recorded.
struct ReturnOutput {
    std::string return_id;
    double refund_amount = 0;
    std::string new_state;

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

    bool operator==(const QuoteSummary&) const = default;
};

}  // namespace tarveno::sales

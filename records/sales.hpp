// records/sales.hpp
// Request records of the sale, return and quote routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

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

    static const RecordDesc& desc();
    bool operator==(const SaleItemInput&) const = default;
};

// One payment part (element of payments of CreateSaleInput).
struct SalePaymentInput {
    std::optional<std::string> treasury_account_id;
    std::string mode_label;
    double amount = 0;

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
    bool operator==(const CreateSaleInput&) const = default;
};

// Body of "POST /api/ventes/:id/annuler".
struct AnnulerBody {
    std::optional<std::string> reason;

    static const RecordDesc& desc();
    bool operator==(const AnnulerBody&) const = default;
};

// One returned line (element of items of CreateReturnInput).
struct ReturnItemInput {
    std::string sale_item_id;
    double qty = 0;

    static const RecordDesc& desc();
    bool operator==(const ReturnItemInput&) const = default;
};

// Body of "POST /api/ventes/:id/retour"; the route puts the path's id into sale_id.
struct CreateReturnInput {
    std::string sale_id;
    std::vector<ReturnItemInput> items;
    std::optional<std::string> reason;
    std::optional<std::string> refund_mode;
    std::optional<std::string> refund_account_id;

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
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

    static const RecordDesc& desc();
    bool operator==(const CreateQuoteInput&) const = default;
};

// Body of "POST /api/devis/:id/statut".
struct DevisStatutBody {
    std::string statut;

    static const RecordDesc& desc();
    bool operator==(const DevisStatutBody&) const = default;
};

}  // namespace tarveno::records

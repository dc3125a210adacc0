// records/partners.hpp
// Request records of the customer, supplier, purchase and alert routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/clients".
struct CreateClientInput {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> group_name;
    std::optional<double> credit_limit;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const CreateClientInput&) const = default;
};

// Body of "POST /api/clients/:id"; the route puts the path's id into id.
struct UpdateClientInput {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> group_name;
    std::optional<double> credit_limit;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const UpdateClientInput&) const = default;
};

// Body of "POST /api/clients/:id/avance/rembourser".
struct RembourserAvanceInput {
    double amount = 0;
    std::string treasury_account_id;

    static const RecordDesc& desc();
    bool operator==(const RembourserAvanceInput&) const = default;
};

// Body of "POST /api/fournisseurs".
struct CreateSupplierInput {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> category;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const CreateSupplierInput&) const = default;
};

// Body of "POST /api/fournisseurs/:id"; the route puts the path's id into id.
struct UpdateSupplierInput {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> category;
    std::optional<std::string> note;

    static const RecordDesc& desc();
    bool operator==(const UpdateSupplierInput&) const = default;
};

// One order line (element of items of CreatePurchaseInput).
struct PurchaseItemInput {
    std::optional<std::string> product_id;
    std::string product_name;
    std::optional<std::string> variant;
    double qty = 0;
    std::optional<std::string> unit_name;
    double unit_cost = 0;

    static const RecordDesc& desc();
    bool operator==(const PurchaseItemInput&) const = default;
};

// Body of "POST /api/achats".
struct CreatePurchaseInput {
    std::optional<std::string> supplier_id;
    std::optional<std::string> supplier_name;
    std::optional<std::string> mode_label;
    std::vector<PurchaseItemInput> items;
    std::optional<std::string> note;
    bool receive_now = false;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> due_date;

    static const RecordDesc& desc();
    bool operator==(const CreatePurchaseInput&) const = default;
};

// Body of "POST /api/achats/:id/reception".
struct ReceptionBody {
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> due_date;

    static const RecordDesc& desc();
    bool operator==(const ReceptionBody&) const = default;
};

// Body of "POST /api/alertes/regles/:id"; the route puts the path's id into id.
struct UpdateAlertRuleInput {
    std::string id;
    std::string severity;
    bool active = false;
    std::optional<std::string> trigger_config;

    static const RecordDesc& desc();
    bool operator==(const UpdateAlertRuleInput&) const = default;
};

// Body of "POST /api/alertes/:cle/statut".
struct AlerteStatutBody {
    std::string statut;

    static const RecordDesc& desc();
    bool operator==(const AlerteStatutBody&) const = default;
};

}  // namespace tarveno::records

// records/partners.hpp
// Request records of the customer, supplier, purchase and alert routes.
// A struct that the core works with is defined in the domain's
// core/<domain>/types.hpp and named here by an alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/partners/types.hpp"
#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/clients".
using CreateClientInput = ::tarveno::ClientFields;
TV_DESCRIBE(CreateClientInput)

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

    bool operator==(const UpdateClientInput&) const = default;
};
TV_DESCRIBE(UpdateClientInput)

// Body of "POST /api/clients/:id/avance/rembourser".
struct RembourserAvanceInput {
    double amount = 0;
    std::string treasury_account_id;

    bool operator==(const RembourserAvanceInput&) const = default;
};
TV_DESCRIBE(RembourserAvanceInput)

// Body of "POST /api/fournisseurs".
using CreateSupplierInput = ::tarveno::SupplierFields;
TV_DESCRIBE(CreateSupplierInput)

// Body of "POST /api/fournisseurs/:id"; the route puts the path's id into id.
struct UpdateSupplierInput {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> category;
    std::optional<std::string> note;

    bool operator==(const UpdateSupplierInput&) const = default;
};
TV_DESCRIBE(UpdateSupplierInput)

// One order line (element of items of CreatePurchaseInput).
using PurchaseItemInput = ::tarveno::PurchaseLine;
TV_DESCRIBE(PurchaseItemInput)

// Body of "POST /api/achats".
using CreatePurchaseInput = ::tarveno::PurchaseRequest;
TV_DESCRIBE(CreatePurchaseInput)

// Body of "POST /api/achats/:id/reception".
struct ReceptionBody {
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> due_date;

    bool operator==(const ReceptionBody&) const = default;
};
TV_DESCRIBE(ReceptionBody)

// Body of "POST /api/alertes/regles/:id"; the route puts the path's id into id.
struct UpdateAlertRuleInput {
    std::string id;
    std::string severity;
    bool active = false;
    std::optional<std::string> trigger_config;

    bool operator==(const UpdateAlertRuleInput&) const = default;
};
TV_DESCRIBE(UpdateAlertRuleInput)

// Body of "POST /api/alertes/:cle/statut".
struct AlerteStatutBody {
    std::string statut;

    bool operator==(const AlerteStatutBody&) const = default;
};
TV_DESCRIBE(AlerteStatutBody)

}  // namespace tarveno::records

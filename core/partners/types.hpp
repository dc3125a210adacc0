// core/partners/types.hpp
// The plain structs that the customer, supplier and purchase functions take
// and give (request fields and the answers built from stored rows).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarveno {

// Every field of a customer that a request sets. Contact fields are stored as
// received; the name is stored trimmed.
struct ClientFields {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> group_name;
    std::optional<double> credit_limit;
    std::optional<std::string> note;

    bool operator==(const ClientFields&) const = default;
};

// The id and the stored (trimmed) name of the customer written.
struct ClientWritten {
    std::string id;
    std::string name;

    bool operator==(const ClientWritten&) const = default;
};

// The fields of a supplier that a request sets: the name (stored trimmed) and
// five contact fields stored as received.
struct SupplierFields {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> category;
    std::optional<std::string> note;

    bool operator==(const SupplierFields&) const = default;
};

// The id and the stored (trimmed) name of the supplier written.
struct SupplierWritten {
    std::string id;
    std::string name;

    bool operator==(const SupplierWritten&) const = default;
};

// One order line of a purchase.
struct PurchaseLine {
    std::optional<std::string> product_id;
    std::string product_name;
    std::optional<std::string> variant;
    double qty = 0;
    std::optional<std::string> unit_name;
    double unit_cost = 0;

    bool operator==(const PurchaseLine&) const = default;
};

// A purchase order as a request gives it.
struct PurchaseRequest {
    std::optional<std::string> supplier_id;
    std::optional<std::string> supplier_name;
    std::optional<std::string> mode_label;
    std::vector<PurchaseLine> items;
    std::optional<std::string> note;
    bool receive_now = false;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> due_date;

    bool operator==(const PurchaseRequest&) const = default;
};

// A stored purchase as the routes answer it.
struct PurchaseSummary {
    std::string id;
    std::string purchase_ref;
    std::string supplier_name;
    std::string state;
    double amount = 0;
    double paid = 0;
    double remaining = 0;

    bool operator==(const PurchaseSummary&) const = default;
};

}  // namespace tarveno

// core/sync/balance_rows.hpp
// The rows and change records of a balance owed between the commerce and a
// party, and of its payments: a customer credit (the customer owes the
// commerce for a sale) or a supplier debt (the commerce owes a supplier for a
// purchase). The appliers of pulled balances, the coherence checks and the
// routes that open and pay a balance (core/partners/balance) all read one
// description per kind; the kinds are constant expressions, so that a route's
// own description can refer to them from the start.
#pragma once

#include <string_view>

#include "core/sync/rows.hpp"

namespace tarveno::sync {

// Everything about the rows of a kind that tells a customer credit from a
// supplier debt. Statement texts are fixed literals: no table name is ever
// built from input.
struct BalanceRows {
    std::string_view entity_type;  // the balance's change record type: "customer_credit"
    // The payment's change record type, also its idempotency scope and its
    // money movement's kind and root: "credit_payment".
    std::string_view payment_type;
    // The column lists of the balance's record and of one payment's (whose
    // tables they name).
    const RowShape& (*row)();
    const RowShape& (*payment_row)();
    const char* link_key;  // the payment's key (and column) naming its balance: "credit_id"
    // The keys (and columns) of the balance's party and document.
    const char* party_key;     // "client_id"
    const char* document_key;  // "sale_id"

    // Statuses: nothing paid yet, partly paid, settled.
    const char* open_status;
    const char* partial_status;
    const char* settled_status;

    // The coherence texts of a balance received from another device: the
    // balance's own noun, its party and its document, each with its table.
    std::string_view noun;  // "créance"
    std::string_view party_table;
    std::string_view party_label;
    std::string_view document_table;
    std::string_view document_label;
    // ... and of one of its payments: "versement", and the kind of its
    // overpayment conflict ("credit").
    std::string_view payment_noun;
    std::string_view overpayment_kind;

    // Recompute statements, bound by the balance's id as ?1 unless said.
    // The read gives the initial amount, the document's id, the commerce and
    // whether the document was cancelled: a cancelled sale settles its credit
    // (nothing is left to pay), whatever its payments.
    std::string_view recompute_read_sql;
    std::string_view payments_sum_sql;    // sum, count, latest paid_at
    std::string_view recompute_sql;       // ?2 paid, ?3 remaining, ?4 status
    std::string_view currency_sql;        // the currency of the balance's commerce
    // ?1 document id, ?2 remaining, ?3 balance id: the document's paid and
    // remaining from the balance's remaining.
    std::string_view document_follow_sql;
    // A credit takes the time of its latest payment, and its sale the state
    // (?1 sale, ?2 commerce, ?3 tolerance) and time that payment gave it; a
    // debt and its purchase are left as they are.
    bool follows_payment_time = false;
    std::string_view document_state_sql;

    // The commerce of a pulled payment's id (?1), through its balance.
    std::string_view payment_owner_sql;
};

inline constexpr BalanceRows kCustomerCreditRows{
    .entity_type = "customer_credit",
    .payment_type = "credit_payment",
    .row = &rows::customer_credit,
    .payment_row = &rows::credit_payment,
    .link_key = "credit_id",
    .party_key = "client_id",
    .document_key = "sale_id",
    .open_status = "Crédit",
    .partial_status = "Partiel",
    .settled_status = "Soldé",
    .noun = "créance",
    .party_table = "clients",
    .party_label = "client",
    .document_table = "sales",
    .document_label = "vente",
    .payment_noun = "versement",
    .overpayment_kind = "credit",
    .recompute_read_sql =
        "SELECT initial, sale_id, commerce_id, EXISTS(SELECT 1 FROM sales s WHERE s.id = c.sale_id "
        "AND s.commerce_id = c.commerce_id AND s.state = 'Annulée') FROM customer_credits c WHERE c.id=?1",
    .payments_sum_sql =
        "SELECT COALESCE(SUM(amount),0), COUNT(*), COALESCE(MAX(paid_at),'') FROM "
        "customer_credit_payments WHERE credit_id=?1",
    .recompute_sql = "UPDATE customer_credits SET paid=?2, remaining=?3, status=?4 WHERE id=?1",
    .currency_sql =
        "SELECT c.currency FROM customer_credits cc JOIN commerces c ON c.id = cc.commerce_id WHERE cc.id = "
        "?1",
    // The sale of the credit's own commerce only.
    .document_follow_sql =
        "UPDATE sales SET received = MAX(0, total - ?2), remaining = ?2 WHERE id = ?1 "
        "AND state NOT IN ('Annulée','Retournée','Retour partiel') "
        "AND commerce_id = (SELECT commerce_id FROM customer_credits WHERE id = ?3)",
    .follows_payment_time = true,
    .document_state_sql =
        "UPDATE sales SET state = CASE WHEN remaining <= ?3 THEN 'Soldé' ELSE 'Partiel' END "
        "WHERE id = ?1 AND commerce_id = ?2 "
        "AND state IN ('Ouvert', 'Partiel', 'Crédit', 'Paiement partiel', 'Partiellement remboursée')",
    .payment_owner_sql =
        "SELECT c.commerce_id FROM customer_credit_payments p JOIN customer_credits c "
        "ON c.id = p.credit_id WHERE p.id=?1",
};

inline constexpr BalanceRows kSupplierDebtRows{
    .entity_type = "supplier_debt",
    .payment_type = "debt_payment",
    .row = &rows::supplier_debt,
    .payment_row = &rows::debt_payment,
    .link_key = "debt_id",
    .party_key = "supplier_id",
    .document_key = "purchase_id",
    .open_status = "Ouverte",
    .partial_status = "Partiel",
    .settled_status = "Soldée",
    .noun = "dette",
    .party_table = "suppliers",
    .party_label = "fournisseur",
    .document_table = "purchases",
    .document_label = "achat",
    .payment_noun = "règlement",
    .overpayment_kind = "debt",
    // No purchase is ever cancelled.
    .recompute_read_sql = "SELECT initial, purchase_id, commerce_id, 0 FROM supplier_debts WHERE id=?1",
    .payments_sum_sql =
        "SELECT COALESCE(SUM(amount),0), COUNT(*), COALESCE(MAX(paid_at),'') FROM "
        "supplier_debt_payments WHERE debt_id=?1",
    .recompute_sql = "UPDATE supplier_debts SET paid=?2, remaining=?3, status=?4 WHERE id=?1",
    .currency_sql =
        "SELECT c.currency FROM supplier_debts d JOIN commerces c ON c.id = d.commerce_id WHERE d.id = ?1",
    // The purchase of the debt's own commerce only; its state is left alone.
    .document_follow_sql =
        "UPDATE purchases SET paid = MAX(0, amount - ?2), remaining = ?2 WHERE id = ?1 "
        "AND commerce_id = (SELECT commerce_id FROM supplier_debts WHERE id = ?3)",
    .follows_payment_time = false,
    .document_state_sql = "",
    .payment_owner_sql =
        "SELECT d.commerce_id FROM supplier_debt_payments p JOIN supplier_debts d "
        "ON d.id = p.debt_id WHERE p.id=?1",
};

// Both kinds, and the kind whose balance records are of `entity_type` (exact
// bytes), or none.
inline constexpr const BalanceRows* kBalanceKinds[] = {&kCustomerCreditRows, &kSupplierDebtRows};
constexpr const BalanceRows* find_balance_rows(std::string_view entity_type) {
    for (const BalanceRows* kind : kBalanceKinds) {
        if (kind->entity_type == entity_type) return kind;
    }
    return nullptr;
}

}  // namespace tarveno::sync

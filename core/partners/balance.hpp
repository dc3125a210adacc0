// core/partners/balance.hpp
// A balance owed between the commerce and a party: a customer credit (the
// customer owes the commerce for a sale) or a supplier debt (the commerce
// owes a supplier for a purchase). Both are one kind of row with its payments;
// a `BalanceKind` names what differs (its rows through core/sync/balance_rows,
// texts, permission, direction of the money), and one function each opens and
// pays a balance (the appliers check and recompute one the same way).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/balance_rows.hpp"

namespace tarveno {

// What a payment leaves: the balance's remaining amount and status after it.
struct BalancePaymentDone {
    std::string balance_id;
    std::string payment_id;
    double remaining = 0;
    std::string status;
};

// The payment as it was just taken, for the kind's own document (the sale or
// the purchase) to follow.
struct BalancePaid {
    std::string_view balance_id;
    std::string_view commerce_id;
    double amount = 0;  // on the currency's grid, above 0
    double tolerance = 0;
    std::string_view now;
};

// Everything that tells a customer credit from a supplier debt on the routes
// that open and pay one: its rows and change records (which the appliers of
// pulled records read as well) and what only the routes need. Statement
// texts are fixed literals: no table name is ever built from input.
struct BalanceKind {
    // The rows, records, statuses and coherence texts of the kind: the one
    // description that the appliers and the checks read too (a reference, so
    // that both sides read the same object, bound when the program loads).
    const sync::BalanceRows& rows;
    std::string_view payment_id_prefix;  // "CRP-"

    // Who may pay and what is refused.
    PermissionKey permission;
    std::string_view not_found_text;  // "Crédit introuvable."

    // The money of a payment comes into the commerce (a credit) or goes out
    // of it (a debt): an outgoing payment is checked against what the account
    // or the drawer holds.
    bool money_goes_out = false;
    std::string_view cash_movement_type;  // "Encaissement" or "Sortie"
    // The movement's label: `label_before_ref` then the document's reference,
    // or `label_without_ref` when the balance has no document.
    std::string_view label_before_ref;
    std::string_view label_without_ref;
    std::string_view audit_action;
    std::string_view audit_detail_prefix;  // followed by the amount

    // Payment statements, bound by the balance's id as ?1 unless said.
    std::string_view read_sql;            // remaining, paid, commerce_id
    std::string_view replay_sql;          // ?1 key, ?2 commerce: payment id, balance id
    std::string_view replay_balance_sql;  // ?2 commerce: remaining, status
    std::string_view document_ref_sql;    // the document's reference
    // ?1 payment id, ?2 balance id, ?3 amount, ?4 mode, ?5 account, ?6
    // paid_by, ?7 ref, ?8 paid_at, ?9 idempotency key.
    std::string_view insert_payment_sql;
    std::string_view update_sql;  // ?2 paid, ?3 remaining, ?4 status, ?5 updated_at
    // The document's paid and remaining (and state) after a payment.
    Status (*follow_payment)(db::Connection& conn, const BalancePaid& paid);
    // ?2 the due date or NULL, ?3 updated_at, ?4 the caller's commerce.
    std::string_view due_date_sql;

    // A balance opened by its document (a sale or a purchase on credit),
    // nothing paid yet: ?1 id, ?2 commerce, ?3 party, ?4 document, ?5
    // initial (also what remains), ?6 now, ?7 due date, and ?8 the member
    // who opened it when the kind keeps that (a debt, whose invoice date is
    // also its opening time).
    std::string_view open_sql;
    bool open_keeps_opener = false;
};

extern const BalanceKind kCustomerCreditBalance;
extern const BalanceKind kSupplierDebtBalance;

// A balance opened by its document, as the caller chose it.
struct BalanceOpening {
    std::string_view id{};
    std::string_view commerce_id{};
    std::string_view party_id{};
    std::string_view document_id{};
    // On the currency's grid: what is owed, and what remains.
    double initial = 0;
    std::optional<std::string_view> due_date{};
    // Kept only by the kinds that keep who opened a balance.
    std::string_view opened_by{};
    std::string_view now{};
};

// Writes the new balance row (nothing paid, the kind's open status) and its
// change record, in the caller's transaction.
[[nodiscard]] Status open_balance(db::Connection& conn, const BalanceKind& kind,
                                  const BalanceOpening& opening);

// One payment of a balance of the caller's commerce (the kind's permission),
// in one IMMEDIATE transaction: the payment row, the balance's
// paid/remaining/status, the money into (or, guarded, out of) the named
// account or else the caller's own open cash session, the document's
// amounts, the change records, the idempotency key and the audit line. A
// repeat of a request under the same key (read inside the transaction)
// answers the first payment and writes nothing; an empty or blank key is no
// key. An amount that is not above 0, or that rounds to 0 in the commerce's
// currency, is refused with "Le montant doit être supérieur à 0."; one above
// what remains is refused. An unknown balance, or one of another commerce,
// is the not-found error.
[[nodiscard]] Result<BalancePaymentDone> pay_balance(db::Connection& conn, const BalanceKind& kind,
                                                     const MemberContext& caller,
                                                     const std::string& balance_id, double amount,
                                                     const std::string& mode_label,
                                                     const std::optional<std::string>& treasury_account_id,
                                                     const std::optional<std::string>& idempotency_key);

// The audit detail of a payment: the kind's prefix then the amount.
std::string balance_payment_audit_detail(const BalanceKind& kind, double amount);

// Sets or clears the due date of a balance of the caller's commerce, with its
// change record. Needs the kind's permission.
[[nodiscard]] Status set_balance_due_date(db::Connection& conn, const BalanceKind& kind,
                                          const MemberContext& caller, std::string_view balance_id,
                                          const std::optional<std::string>& due_date);

}  // namespace tarveno

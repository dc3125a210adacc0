// core/partners/balance.hpp
// A balance owed between the commerce and a party: a customer credit (the
// customer owes the commerce for a sale) or a supplier debt (the commerce
// owes a supplier for a purchase). Both are one kind of row with its payments;
// a `BalanceKind` names what differs (tables, texts, permission, direction of
// the money), and one function each pays, checks and recomputes a balance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/refs.hpp"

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

// Everything that tells a customer credit from a supplier debt. Statement
// texts are fixed literals: no table name is ever built from input.
struct BalanceKind {
    // Rows and change records.
    std::string_view table;           // "customer_credits"
    std::string_view link_column;     // the payment's column naming its balance: "credit_id"
    std::string_view entity_type;     // the balance's change record type: "customer_credit"
    // The payment's change record type, idempotency scope and treasury
    // movement kind and root: "credit_payment".
    std::string_view payment_type;
    std::string_view payment_id_prefix;  // "CRP-"

    // Who may pay and what is refused.
    PermissionKey permission;
    std::string_view not_found_text;  // "Crédit introuvable."

    // Statuses: nothing paid yet, partly paid, settled.
    std::string_view open_status;
    std::string_view partial_status;
    std::string_view settled_status;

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

    // Recompute statements, bound by the balance's id as ?1 unless said.
    std::string_view recompute_read_sql;  // initial, document id, commerce_id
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

    // A balance opened by its document (a sale or a purchase on credit),
    // nothing paid yet: ?1 id, ?2 commerce, ?3 party, ?4 document, ?5
    // initial (also what remains), ?6 now, ?7 due date, and ?8 the member
    // who opened it when the kind keeps that (a debt, whose invoice date is
    // also its opening time).
    std::string_view open_sql;
    bool open_keeps_opener = false;

    // A balance pulled from another device: the word that names its record
    // ("crédit"), the keys of its party and its document, and its insert (?1
    // id, ?2 commerce, ?3 party, ?4 document, ?5 initial, ?6 paid, ?7
    // remaining, ?8 status, ?9 due date, ?10 created_at). A credit without
    // a client fails the NOT NULL and is held; a debt without a supplier has
    // always been stored with an empty one.
    std::string_view record_noun;
    const char* party_key;
    const char* document_key;
    std::string_view pulled_insert_sql;
    bool missing_party_reads_empty = false;
    // A pulled payment: its owner (?1 payment id: the commerce of its
    // balance) and its insert (?1 id, ?2 balance, ?3 amount, ?4 mode, ?5
    // account, ?6 paid_by, ?7 ref, ?8 paid_at).
    std::string_view payment_owner_sql;
    std::string_view pulled_payment_insert_sql;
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

// A balance as a change record carries it: missing or non-numeric amounts
// read as 0, missing or non-text ids as none.
struct BalanceCheck {
    std::string commerce_id;
    std::optional<std::string> party_id;
    std::optional<std::string> document_id;
    double initial = 0;
    double paid = 0;
    double remaining = 0;
};

// Amounts finite and not negative, paid and remaining within the initial
// amount (half a unit allowed), party and document not of another commerce
// (a missing one passes). Writes nothing.
[[nodiscard]] CheckOutcome validate_balance(db::Connection& conn, const BalanceKind& kind,
                                            const BalanceCheck& balance);

}  // namespace tarveno

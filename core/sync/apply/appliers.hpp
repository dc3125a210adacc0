// core/sync/apply/appliers.hpp
// The appliers of pulled change records, one per entity type, grouped by
// family in the files of this folder. Each runs inside the engine's savepoint.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/refs.hpp"

namespace tarveno::sync::apply {

// Sales, returns and cancellations (sales.cpp).
[[nodiscard]] Status apply_sale_change(db::Connection& conn, const PendingOp& op,
                                       const nlohmann::json* payload);
[[nodiscard]] Status apply_sale_return_change(db::Connection& conn, const PendingOp& op,
                                              const nlohmann::json* payload);
[[nodiscard]] Status apply_sale_cancel_change(db::Connection& conn, const PendingOp& op,
                                              const nlohmann::json* payload);
// Sets a sale's state from its returned quantities.
[[nodiscard]] Status refresh_sale_return_state(db::Connection& conn, std::string_view sale_id);

// Cash sessions, handovers and cash movements (cash.cpp).
[[nodiscard]] Status apply_cash_session_change(db::Connection& conn, const PendingOp& op,
                                               const nlohmann::json* payload);
[[nodiscard]] Status apply_cash_handover_change(db::Connection& conn, const PendingOp& op,
                                                const nlohmann::json* payload);
[[nodiscard]] Status apply_cash_movement_change(db::Connection& conn, const PendingOp& op,
                                                const nlohmann::json* payload);

// Whether the root operation of a pulled cash or treasury movement (its
// root_type and root_id) is present here and justifies the amount.
[[nodiscard]] Status check_money_effect(db::Connection& conn, std::string_view commerce_id,
                                        const std::optional<std::string>& root_type,
                                        const std::optional<std::string>& root_id, std::string_view movement_id,
                                        double amount);

// Treasury accounts, movements, transfers and expenses (treasury.cpp).
[[nodiscard]] Status apply_treasury_account_change(db::Connection& conn, const PendingOp& op,
                                                   const nlohmann::json* payload);
[[nodiscard]] Status apply_treasury_movement_change(db::Connection& conn, const PendingOp& op,
                                                    const nlohmann::json* payload);
[[nodiscard]] Status apply_transfer_change(db::Connection& conn, const PendingOp& op,
                                           const nlohmann::json* payload);
[[nodiscard]] Status apply_expense_change(db::Connection& conn, const PendingOp& op,
                                          const nlohmann::json* payload);

// Customers, credits, credit payments and advances (customers.cpp).
[[nodiscard]] Status apply_client_change(db::Connection& conn, const PendingOp& op,
                                         const nlohmann::json* payload);
[[nodiscard]] Status apply_customer_credit_change(db::Connection& conn, const PendingOp& op,
                                                  const nlohmann::json* payload);
[[nodiscard]] Status apply_customer_credit_due_date(db::Connection& conn, const PendingOp& op,
                                                    const nlohmann::json* payload);
[[nodiscard]] Status apply_credit_payment_change(db::Connection& conn, const PendingOp& op,
                                                 const nlohmann::json* payload);
[[nodiscard]] Status apply_customer_advance_change(db::Connection& conn, const PendingOp& op,
                                                   const nlohmann::json* payload);
// Recomputes a credit's paid, remaining and status from its payments, and
// the linked sale's received and remaining.
[[nodiscard]] Status recompute_customer_credit(db::Connection& conn, std::string_view credit_id);

// Suppliers, purchases, supplier debts and debt payments (suppliers.cpp).
[[nodiscard]] Status apply_supplier_change(db::Connection& conn, const PendingOp& op,
                                           const nlohmann::json* payload);
[[nodiscard]] Status apply_purchase_change(db::Connection& conn, const PendingOp& op,
                                           const nlohmann::json* payload);
[[nodiscard]] Status apply_supplier_debt_change(db::Connection& conn, const PendingOp& op,
                                                const nlohmann::json* payload);
[[nodiscard]] Status apply_supplier_debt_due_date(db::Connection& conn, const PendingOp& op,
                                                  const nlohmann::json* payload);
[[nodiscard]] Status apply_debt_payment_change(db::Connection& conn, const PendingOp& op,
                                               const nlohmann::json* payload);
// Recomputes a debt's paid, remaining and status from its payments, and the
// linked purchase's paid and remaining.
[[nodiscard]] Status recompute_supplier_debt(db::Connection& conn, std::string_view debt_id);

// Quotes with their lines (quotes.cpp).
[[nodiscard]] Status apply_quote_change(db::Connection& conn, const PendingOp& op,
                                        const nlohmann::json* payload);

// Closed or cancelled stock-taking sessions with their counts (inventories.cpp).
[[nodiscard]] Status apply_inventory_change(db::Connection& conn, const PendingOp& op,
                                            const nlohmann::json* payload);

// Stock (stock.cpp).
[[nodiscard]] Status apply_stock_set_change(db::Connection& conn, const PendingOp& op,
                                            const nlohmann::json* payload);
[[nodiscard]] Status apply_stock_adjustment_change(db::Connection& conn, const PendingOp& op,
                                                   const nlohmann::json* payload);
// Sets the stock of a product of the commerce and of its listed variants from
// a baseline payload that an earlier version parked (pulled counts are applied
// through core/sync/stock_counts); `product_found` tells whether the product
// is here.
[[nodiscard]] Status apply_stock_baseline(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view product_id, const nlohmann::json& payload,
                                          bool* product_found);

// Products (products.cpp).
[[nodiscard]] Status apply_product_change(db::Connection& conn, const PendingOp& op,
                                          const nlohmann::json* payload);

// Categories, alert rules and attachments (records_misc.cpp).
[[nodiscard]] Status apply_category_change(db::Connection& conn, const PendingOp& op,
                                           const nlohmann::json* payload);
[[nodiscard]] Status apply_alert_rule_change(db::Connection& conn, const PendingOp& op,
                                             const nlohmann::json* payload);
[[nodiscard]] Status apply_alert_rule_delete(db::Connection& conn, const PendingOp& op,
                                             const nlohmann::json* payload);
[[nodiscard]] Status apply_attachment_change(db::Connection& conn, const PendingOp& op,
                                             const nlohmann::json* payload);

// The commerce profile and its country correction (commerce.cpp).
[[nodiscard]] Status apply_commerce_change(db::Connection& conn, const PendingOp& op,
                                           const nlohmann::json* payload);
[[nodiscard]] Status apply_commerce_pays_change(db::Connection& conn, const PendingOp& op,
                                                const nlohmann::json* payload);

// Deletes (deletes.cpp).
[[nodiscard]] Status apply_generic_delete(db::Connection& conn, const PendingOp& op,
                                          const nlohmann::json* payload);

// Accounts, memberships and their permission overrides, workstations,
// settings and audit rows (people.cpp).
[[nodiscard]] Status apply_account_change(db::Connection& conn, const PendingOp& op,
                                          const nlohmann::json* payload);
[[nodiscard]] Status apply_poste_change(db::Connection& conn, const PendingOp& op,
                                        const nlohmann::json* payload);
[[nodiscard]] Status apply_setting_change(db::Connection& conn, const PendingOp& op,
                                          const nlohmann::json* payload);
[[nodiscard]] Status apply_membership_change(db::Connection& conn, const PendingOp& op,
                                             const nlohmann::json* payload);
[[nodiscard]] Status apply_membership_delete(db::Connection& conn, const PendingOp& op,
                                             const nlohmann::json* payload);
[[nodiscard]] Status apply_membership_perms_change(db::Connection& conn, const PendingOp& op,
                                                   const nlohmann::json* payload);
[[nodiscard]] Status apply_audit_change(db::Connection& conn, const PendingOp& op,
                                        const nlohmann::json* payload);
// Refuses a last-writer-wins timestamp that is not a readable time, or that
// lies 49 hours or more ahead of this clock and, when `received_at` is
// given, of the cloud's reception of its record too; an empty text passes.
[[nodiscard]] CheckOutcome check_future_timestamp(
    std::string_view updated_at, const std::optional<std::string>& received_at = std::nullopt);

// Conflicts (core/sync/conflicts.cpp).
[[nodiscard]] Status apply_sync_conflict_change(db::Connection& conn, const PendingOp& op,
                                                const nlohmann::json* payload);
[[nodiscard]] Status apply_sync_conflict_resolve(db::Connection& conn, const PendingOp& op,
                                                 const nlohmann::json* payload);

}  // namespace tarveno::sync::apply

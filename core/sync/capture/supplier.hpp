// core/sync/capture/supplier.hpp
// Change records of the supplier side: suppliers, purchases with their lines,
// supplier debts and debt payments.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "supplier" with the caller's word ("insert" or "update").
[[nodiscard]] Status capture_supplier(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view supplier_id, std::string_view operation,
                                      std::string_view now);

// "purchase" / "upsert": the purchase with every line under "items".
[[nodiscard]] Status capture_purchase(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view purchase_id, std::string_view now);

// "supplier_debt" / "insert", built from the values just written (paid 0.0,
// remaining equal to initial, status "Ouverte"); nothing is read back.
[[nodiscard]] Status capture_supplier_debt(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view debt_id, std::string_view supplier_id,
                                           std::optional<std::string_view> purchase_id, double initial,
                                           std::optional<std::string_view> due_date, std::string_view now);

// "debt_payment" / "insert", built from the values just written; the record
// is stamped with the payment's `paid_at`.
[[nodiscard]] Status capture_debt_payment(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view id, std::string_view debt_id, double amount,
                                          std::string_view mode_label,
                                          std::optional<std::string_view> treasury_account_id,
                                          std::string_view paid_by, std::optional<std::string_view> ref,
                                          std::string_view paid_at);

}  // namespace tarveno::sync

// core/sync/capture/customer.hpp
// Change records of the customer side: clients, customer credits, credit
// payments and customer advances.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "client" with the caller's word ("insert" or "update").
[[nodiscard]] Status capture_client(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view client_id, std::string_view operation,
                                    std::string_view now);

// "customer_credit" / "insert", built from the values just written (paid 0.0,
// remaining equal to initial, status "Crédit"); nothing is read back.
[[nodiscard]] Status capture_customer_credit(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view credit_id, std::string_view client_id,
                                             std::string_view sale_id, double initial,
                                             std::optional<std::string_view> due_date, std::string_view now);

// "credit_payment" / "insert", built from the values just written; the record
// is stamped with the payment's `paid_at`.
[[nodiscard]] Status capture_credit_payment(db::Connection& conn, std::string_view commerce_id,
                                            std::string_view id, std::string_view credit_id, double amount,
                                            std::string_view mode_label,
                                            std::optional<std::string_view> treasury_account_id,
                                            std::string_view paid_by, std::optional<std::string_view> ref,
                                            std::string_view paid_at);

// "customer_advance" / "insert". An advance row that does not exist in the
// commerce (its insert may have been ignored) appends nothing and succeeds;
// any other failure, a row that cannot be read included, is returned.
[[nodiscard]] Status capture_customer_advance(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view advance_id, std::string_view now);

}  // namespace tarveno::sync

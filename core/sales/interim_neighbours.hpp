// core/sales/interim_neighbours.hpp
// Stand-ins for the cash-session guards, treasury balance checks, customer
// advance rows and stock-tracking flag that sales need from the cash,
// customer and catalogue modules, until those modules provide them. Each is
// the smallest statement that the sale operations rely on; callers reach
// them only through this header so that they can be switched in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno::sales::interim {

// The seller's open cash session of the commerce (latest opened, local only).
std::optional<std::string> find_open_cash_session(db::Connection& conn, const std::string& commerce_id,
                                                  const std::string& seller_id);
// The session is open and holds `amount` in cash (initial fund plus its
// movements), within half a unit. Validation refusals.
Status check_cash_available(db::Connection& conn, const std::string& commerce_id, const std::string& session_id,
                            double amount);
// The account exists in the commerce, is not deleted, and holds `amount`.
Status check_account_balance(db::Connection& conn, const std::string& commerce_id, const std::string& account_id,
                             double amount);
// As check_account_balance, refusing a deactivated account first.
Status check_active_account_balance(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& account_id, double amount);
// A payment without account is allowed only for a cash, credit or advance label.
Status require_account_for_payment_mode(std::string_view mode_label,
                                        const std::optional<std::string>& treasury_account_id);
// The customer's advance balance; 0 when the read fails.
double sum_customer_advances(db::Connection& conn, const std::string& commerce_id, const std::string& client_id);
// "INSERT OR IGNORE" of one advance row.
Status insert_customer_advance(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                               std::string_view client_id, double amount, std::string_view kind,
                               std::optional<std::string_view> ref_id, std::string_view created_at);
// Whether the product's stock is tracked (true for a blank id, a missing row
// or a failed read).
bool read_suivi_stock(db::Connection& conn, const std::string& commerce_id, const std::string& product_id);

}  // namespace tarveno::sales::interim

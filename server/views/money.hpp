// server/views/money.hpp
// Read views of money: treasury accounts and journals, the drawer journal of
// one cash session, and the payments of one customer credit or supplier debt.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"
#include "records/answers.hpp"

namespace tarveno::read {

// The write_ forms below write a list into `w`; the read_ forms give a
// list as a value.

// Accounts of the commerce that are not deleted, by title: "comptes".
[[nodiscard]] Result<nlohmann::json> read_treasury_account_rows(db::Connection& conn,
                                                                std::string_view commerce_id);

// The 15 newest treasury movements of the commerce: "mouvements".
[[nodiscard]] Status write_treasury_movement_rows(db::Connection& conn, std::string_view commerce_id,
                                                  JsonWriter& w);

// The 200 newest movements of one account of the commerce: "mouvements".
[[nodiscard]] Status write_account_movement_rows(db::Connection& conn, std::string_view account_id,
                                                 std::string_view commerce_id, JsonWriter& w);

// The drawer journal of a cash session, from the cash-movement list of the
// session: "tiroir". Cannot fail.
nlohmann::json build_drawer_movement_json(const std::vector<records::CashMovementOutput>& movements);

// Payments of one customer credit / supplier debt of the commerce, newest
// first: "paiements" (empty for another commerce's credit or debt).
[[nodiscard]] Status write_credit_payment_rows(db::Connection& conn, std::string_view credit_id,
                                               std::string_view commerce_id, JsonWriter& w);
[[nodiscard]] Status write_debt_payment_rows(db::Connection& conn, std::string_view debt_id,
                                             std::string_view commerce_id, JsonWriter& w);

// The 100 most recently opened cash sessions of the commerce, with the cash
// expected (stored at closing, else computed live by the drawer's cash rule):
// "sessions".
Result<nlohmann::json> read_cash_session_rows(db::Connection& conn, std::string_view commerce_id);

// The handovers of the commerce that wait for validation, newest first: "remises".
[[nodiscard]] Status write_handover_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

// The sales of one cash session of the commerce that are not cancelled,
// oldest first, with their state label: "mouvements".
Result<nlohmann::json> read_session_sales_json(db::Connection& conn, std::string_view session_id,
                                               std::string_view commerce_id, double tolerance);

// The active, undeleted accounts of the commerce offered as payment modes, in
// insertion order: the account entries of "modes".
Result<nlohmann::json> read_payment_mode_rows(db::Connection& conn, std::string_view commerce_id);

// The 200 latest expenses of the commerce by date, cancelled ones included: "depenses".
[[nodiscard]] Status write_expense_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w);

}  // namespace tarveno::read

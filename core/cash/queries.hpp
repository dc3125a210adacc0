// core/cash/queries.hpp
// The fixed reads of the cash register: session header, sales count and
// per-mode totals, the drawer's cash sum, the open session of a seller, the
// funds, a seller's name, a pending handover, the session to close and the
// drawer movements. Each returns its value or the statement's error; a
// single-row read without a row is the not-found error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

struct CashSessionHeader {
    std::string id;
    std::string ref;
    std::string seller_id;
    std::string seller_name;
    std::string status;
    double initial_fund = 0;
    std::string opened_at;
    std::optional<std::string> closed_at;
    std::optional<double> counted_cash;
    std::optional<double> gap;
};

struct SessionForClose {
    double initial_fund = 0;
    std::string status;
    std::string seller_id;
};

// The cash rule of the drawer, shared with the session list: the movements of
// a session other than its initial fund that are cash (no treasury account,
// mode "Comptant", or a deposit or withdrawal), leaving out those whose ref is
// a cancelled sale of the movement's own commerce.
inline constexpr std::string_view kCashRuleCondition =
    " AND cm.type <> 'Fond initial'\n"
    " AND (cm.treasury_account_id IS NULL OR cm.mode_label = 'Comptant'\n"
    " OR cm.type IN ('Apport', 'Sortie'))\n"
    " AND NOT EXISTS (SELECT 1 FROM sales s\n"
    " WHERE s.commerce_id = cm.commerce_id AND s.ref = cm.ref AND s.state = 'Annulée')";

[[nodiscard]] Result<CashSessionHeader> read_cash_session_header(db::Connection& conn, std::string_view session_id,
                                                   std::string_view commerce_id);
[[nodiscard]] Result<int64_t> count_session_sales(db::Connection& conn, std::string_view session_id);
// Rows that cannot be read are skipped.
[[nodiscard]] Result<std::vector<CashModeTotal>> read_session_mode_totals(db::Connection& conn,
                                                                          std::string_view session_id);
[[nodiscard]] Result<double> read_session_cash_sum(db::Connection& conn, std::string_view session_id);
[[nodiscard]] Result<std::string> read_open_session_id(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view seller_id);
// The fund of a session open on this installation (a session pulled from
// another one carries its device id and is never found); not found otherwise.
[[nodiscard]] Result<double> read_open_session_fund(db::Connection& conn, std::string_view session_id,
                                      std::string_view commerce_id);
[[nodiscard]] Result<double> read_session_fund(db::Connection& conn, std::string_view session_id);
[[nodiscard]] Result<std::string> read_account_name(db::Connection& conn, std::string_view account_id);
[[nodiscard]] Result<double> read_pending_handover_counted(db::Connection& conn, std::string_view handover_id,
                                             std::string_view commerce_id);
[[nodiscard]] Result<SessionForClose> read_session_for_close(db::Connection& conn, std::string_view session_id,
                                               std::string_view commerce_id);
// Newest first, at most 200; the first unreadable row fails the whole read.
[[nodiscard]] Result<std::vector<CashMovementOutput>> read_cash_movement_rows(db::Connection& conn,
                                                                              std::string_view session_id,
                                                                              std::string_view commerce_id);

}  // namespace tarveno

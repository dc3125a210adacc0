// core/sync/capture/cash.hpp
// Change records of the cash register: sessions, handovers and drawer
// movements. Each reads its row back and appends one record; nothing else is
// written.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "cash_session" with the caller's word ("insert" at opening, "update" at closing).
[[nodiscard]] Status capture_cash_session(db::Connection& conn, std::string_view commerce_id,
                                          std::string_view session_id, std::string_view operation,
                                          std::string_view now);

// "cash_handover" with the caller's word. A handover has no commerce column:
// it is read through its cash session, which must belong to `commerce_id`.
[[nodiscard]] Status capture_cash_handover(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view handover_id, std::string_view operation,
                                           std::string_view now);

// "cash_movement" / "insert".
[[nodiscard]] Status capture_cash_movement(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view movement_id, std::string_view now);

}  // namespace tarveno::sync

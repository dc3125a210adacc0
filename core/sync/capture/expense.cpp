/*
 * Reads an expense as it stands in the database and appends it to the outbox as a change record,
 * so the expense must be written or cancelled before the capture runs.
 */
#include "core/sync/capture/expense.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

Status capture_expense(db::Connection& conn, std::string_view commerce_id, std::string_view expense_id,
                       std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::expense(), {expense_id, commerce_id}, expense_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    // The payload's id comes from the argument, not from the captured columns.
    o["id"] = std::string(expense_id);
    return append_payload(conn, commerce_id, "expense", expense_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

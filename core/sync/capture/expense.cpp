#include "core/sync/capture/expense.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kExpenseSql =
    "SELECT ref, label, beneficiary, category, amount, mode_label, treasury_account_id, status, recurring, "
    "note, "
    "created_by, expense_date, created_at, cash_session_id FROM expenses WHERE id=?1 AND commerce_id=?2";
}  // namespace

Status capture_expense(db::Connection& conn, std::string_view commerce_id, std::string_view expense_id,
                       std::string_view now) {
    ExpenseSnapshot e;
    {
        db::Stmt st = conn.prepare(kExpenseSql);
        TV_TRY_ASSIGN(e, read_expense_snapshot(st, expense_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = e.amount;
    o["beneficiary"] = json_opt_text(e.beneficiary);
    o["cash_session_id"] = json_opt_text(e.cash_session_id);
    o["category"] = json_opt_text(e.category);
    o["created_at"] = e.created_at;
    o["created_by"] = json_opt_text(e.created_by);
    o["expense_date"] = json_opt_text(e.expense_date);
    o["id"] = std::string(expense_id);
    o["label"] = e.label;
    o["mode_label"] = json_opt_text(e.mode_label);
    o["note"] = json_opt_text(e.note);
    o["recurring"] = e.recurring;
    o["ref"] = e.ref;
    o["status"] = e.status;
    o["treasury_account_id"] = json_opt_text(e.treasury_account_id);
    return append_payload(conn, commerce_id, "expense", expense_id, "insert", o, device, now);
}

}  // namespace tarveno::sync

// Appliers of pulled suppliers, purchases, supplier debts (with their due
// dates) and debt payments, and the recompute of a debt from its payments.
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync/newest_writes.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/balances.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/checks/balances.hpp"
#include "core/sync/checks/purchases.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_supplier_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "suppliers", id, op.commerce_id, "fournisseur"));
    TV_TRY_ASSIGN(const std::optional<std::string> stored,
                  db::query_text(conn,
                                 "SELECT COALESCE(updated_at,'') FROM suppliers WHERE id=?1 AND commerce_id=?2", id,
                                 op.commerce_id));
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "supplier", id, stamp_of(op), stored.has_value()));
    if (!newer) return {};
    if (!stored) {
        static const std::string insert = insert_new_row_sql(rows::supplier());
        return write_fields(conn, insert, rows::supplier(), kInserted, p, id, op.commerce_id);
    }
    static const std::string update = update_row_sql(rows::supplier());
    return write_fields(conn, update, rows::supplier(), kUpdated, p, id, op.commerce_id);
}

namespace {

// The debts of the commerce that settle a purchase.
Result<std::vector<std::string>> debts_of_purchase(db::Connection& conn, std::string_view purchase_id,
                                                   std::string_view commerce_id) {
    db::Stmt st =
        conn.prepare("SELECT id FROM supplier_debts WHERE purchase_id=?1 AND commerce_id=?2 ORDER BY id");
    st.bind_all(purchase_id, commerce_id);
    std::vector<std::string> ids;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        ids.push_back(st.text(0));
    }
    return ids;
}

}  // namespace

Status recompute_supplier_debt(db::Connection& conn, std::string_view debt_id) {
    return recompute_balance(conn, kSupplierDebtRows, debt_id);
}

Status apply_purchase_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "purchases", id, op.commerce_id, "achat"));
    const json* items = array_of(p, "items");

    PurchaseCheck check;
    check.commerce_id = op.commerce_id;
    check.supplier_id = opt_text(p, "supplier_id");
    check.treasury_account_id = opt_text(p, "treasury_account_id");
    check.amount = number_or(p, "amount", 0);
    check.paid = number_or(p, "paid", 0);
    check.remaining = number_or(p, "remaining", 0);
    if (items) {
        for (const json& it : *items) check.lines.push_back({number_or(it, "qty", 0), number_or(it, "unit_cost", 0)});
    }
    if (auto checked = validate_purchase(conn, check); !checked) {
        return fail(sync_rejection_error("achat", id, checked.error()));
    }

    TV_TRY_ASSIGN(const std::optional<int64_t> stored,
                  db::query_i64(conn, "SELECT 1 FROM purchases WHERE id=?1 AND commerce_id=?2", id, op.commerce_id));
    // The newer write by stamp, then record id; a purchase written before its
    // writer was remembered is dated by its own date (its reception, else its
    // order).
    TV_TRY_ASSIGN(const bool newer,
                  claim_row_write(conn, op.commerce_id, "purchase", id, stamp_of(op), stored.has_value()));
    bool written = false;
    if (!stored) {
        if (newer) {
            static const std::string insert = insert_new_row_sql(rows::purchase());
            TV_TRY(write_fields(conn, insert, rows::purchase(), kInserted, p, id, op.commerce_id));
            written = conn.changes() == 1;
        }
    } else if (newer) {
        static const std::string update = update_row_sql(rows::purchase());
        TV_TRY(write_fields(conn, update, rows::purchase(), kUpdated, p, id, op.commerce_id));
        written = true;
    }
    if (items) {
        for (const json& it : *items) {
            const std::string item_id = text_or_empty(it, "id");
            if (item_id.empty()) continue;
            // A line id of another commerce's purchase is never taken over.
            TV_TRY(check_owner_by(conn,
                                  "SELECT p.commerce_id FROM purchase_items i JOIN purchases p ON p.id = i.purchase_id "
                                  "WHERE i.id=?1",
                                  item_id, op.commerce_id, "ligne d'achat"));
            static const std::string insert_item = insert_sql(rows::purchase_item(), {"id", "purchase_id"},
                                                              kInserted, "ON CONFLICT(id) DO NOTHING");
            TV_TRY(write_fields(conn, insert_item, rows::purchase_item(), kInserted, it, item_id, id));
        }
    }
    if (!written) return {};
    // A debt that arrived before this version of the purchase already counts
    // its payments: the purchase's paid and remaining follow the debt, whatever
    // order the records came in.
    TV_TRY_ASSIGN(auto debts, debts_of_purchase(conn, id, op.commerce_id));
    for (const std::string& debt_id : debts) TV_TRY(recompute_supplier_debt(conn, debt_id));
    return {};
}

Status apply_supplier_debt_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    return apply_balance_change(conn, kSupplierDebtRows, op, payload);
}

Status apply_supplier_debt_due_date(db::Connection& conn, const PendingOp& op,
                                    const nlohmann::json* payload) {
    return apply_balance_due_date(conn, kSupplierDebtRows, op, payload);
}

Status apply_debt_payment_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    DebtPaymentCheck check;
    check.commerce_id = op.commerce_id;
    check.debt_id = text_or_empty(p, kSupplierDebtRows.link_key);
    check.amount = number_or(p, "amount", 0);
    check.treasury_account_id = opt_text(p, "treasury_account_id");
    if (auto checked = validate_debt_payment(conn, check); !checked) {
        return fail(sync_rejection_error("règlement", id, checked.error()));
    }
    // The payments table holds no commerce: a payment is stored only under a
    // debt of its own commerce, and one pulled before its debt waits in the
    // quarantine, so that it never counts in another commerce's debt of the
    // same id.
    if (auto debt = check_reference(conn, "supplier_debts", check.debt_id, op.commerce_id, "dette"); !debt) {
        return fail(sync_rejection_error("règlement", id, debt.error()));
    }
    TV_TRY_ASSIGN(const bool inserted, store_pulled_payment(conn, kSupplierDebtRows, op, p, id));
    if (!inserted) return {};
    return check_concurrent_overpayment(conn, op, kSupplierDebtRows, check.debt_id);
}

}  // namespace tarveno::sync::apply

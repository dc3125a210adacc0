// Appliers of pulled sales, sale returns and sale cancellations.
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/stock_movements.hpp"
#include "core/sync/checks/sales.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

constexpr std::string_view kSaleOwnerSql = "SELECT commerce_id FROM sales WHERE id=?1";
constexpr std::string_view kReturnOwnerSql =
    "SELECT s.commerce_id FROM sale_returns r JOIN sales s ON s.id = r.sale_id WHERE r.id=?1";

// Sold and returned quantities of one sale.
struct SoldAndReturned {
    double sold = 0;
    double returned = 0;
};

Result<SoldAndReturned> sold_and_returned(db::Connection& conn, std::string_view sale_id) {
    db::Stmt st = conn.prepare(
        "SELECT (SELECT COALESCE(SUM(qty),0) FROM sale_items WHERE sale_id=?1), "
        "(SELECT COALESCE(SUM(sri.qty),0) FROM sale_return_items sri JOIN sale_items si ON si.id = sri.sale_item_id "
        "WHERE si.sale_id=?1)");
    st.bind(1, sale_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return SoldAndReturned{};
    return SoldAndReturned{st.opt_f64(0).value_or(0), st.opt_f64(1).value_or(0)};
}

}  // namespace


Status refresh_sale_return_state(db::Connection& conn, std::string_view sale_id) {
    if (sale_id.empty()) return {};
    TV_TRY_ASSIGN(const SoldAndReturned q, sold_and_returned(conn, sale_id));
    if (!(q.sold > 0 && q.returned > 0.0001)) return {};
    const char* state = q.returned + 0.0001 < q.sold ? "Retour partiel" : "Retournée";
    // A cancelled sale stays cancelled: its returns stand beside the cancel
    // (each recorded a conflict), and a sale or a return applied again after
    // the cancel must not undo it.
    return db::execute(conn, "UPDATE sales SET state = ?2 WHERE id = ?1 AND state != 'Annulée'", sale_id,
                       state);
}

namespace {

// A pulled sale or return that fails its coherence check: refused for good
// when it is invalid, held back while what it names has not arrived, the
// database's error when a read failed. `refused` agrees with the noun.
Status refuse_pulled_document(std::string_view noun, std::string_view refused, const std::string& id,
                              const CheckRejection& rejection) {
    const std::string head = std::string(noun) + " " + id + " ";
    switch (rejection.kind) {
        case CheckRejection::Kind::Invalid:
            return fail(CoreError::inconsistent_sync_op(head + std::string(refused) + " : " + rejection.text));
        case CheckRejection::Kind::Pending:
            return fail(CoreError::internal(head + "en attente : " + rejection.text));
        case CheckRejection::Kind::Failed:
            break;
    }
    return fail(sync_rejection_error(noun, id, rejection));
}

// A sale not yet here is checked before it is written: its lines, its
// payments and its totals must hold together.
Status check_new_sale(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    TV_TRY_ASSIGN(const bool present, row_exists(conn, "SELECT EXISTS(SELECT 1 FROM sales WHERE id=?1)", id));
    if (present) return {};
    SaleCheck snap;
    snap.commerce_id = op.commerce_id;
    snap.client_id = opt_text(p, "client_id");
    snap.seller_id = opt_text(p, "seller_id");
    snap.subtotal = number_or(p, "subtotal", 0);
    snap.discount = number_or(p, "discount", 0);
    snap.total = number_or(p, "total", 0);
    snap.received = number_or(p, "received", 0);
    snap.remaining = number_or(p, "remaining", 0);
    if (const json* items = array_of(p, "items")) {
        for (const json& it : *items) {
            snap.lines.push_back({text_or_empty(it, "product_id"), number_or(it, "qty", 0),
                                  number_or(it, "unit_price", 0), number_or(it, "line_total", 0)});
        }
    }
    if (const json* payments = array_of(p, "payments")) {
        for (const json& pay : *payments) {
            snap.payments.push_back({text_or_empty(pay, "mode_label"), opt_text(pay, "treasury_account_id"),
                                     number_or(pay, "amount", 0)});
        }
    }
    auto checked = validate_sale(conn, snap);
    if (checked) return {};
    return refuse_pulled_document("vente", "refusée", id, checked.error());
}

// The sale's row, new only (its time is also its first update's); gives
// whether it was new.
Result<bool> insert_sale_row(db::Connection& conn, const PendingOp& op, const std::string& id,
                             const json& p) {
    static const std::string insert = insert_sql(rows::sale(), {"id", "commerce_id", "updated_at"}, kInserted,
                                                 "ON CONFLICT(id) DO NOTHING");
    TV_TRY(write_fields(conn, insert, rows::sale(), kInserted, p, id, op.commerce_id,
                        text_or_empty(p, "created_at")));
    return conn.changes() == 1;
}

// The child rows of a sale or a return under `key` (`list`), each new one
// inserted with `id` as its parent; an id that belongs to another commerce's
// document (`owner_sql`) is never taken over.
Status insert_children(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p,
                       const char* key, const RowShape& list, const std::string& insert,
                       std::string_view owner_sql, std::string_view noun) {
    const json* children = array_of(p, key);
    if (children == nullptr) return {};
    for (const json& child : *children) {
        std::string child_id = text_or_empty(child, "id");
        if (child_id.empty()) continue;
        TV_TRY(check_owner_by(conn, owner_sql, child_id, op.commerce_id, noun));
        TV_TRY(write_fields(conn, insert, list, kInserted, child, child_id, id));
    }
    return {};
}

Status insert_sale_lines(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    static const std::string items =
        insert_sql(rows::sale_item(), {"id", "sale_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    static const std::string payments =
        insert_sql(rows::sale_payment(), {"id", "sale_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    TV_TRY(insert_children(conn, op, id, p, "items", rows::sale_item(), items,
                           "SELECT s.commerce_id FROM sale_items si JOIN sales s ON s.id = si.sale_id "
                           "WHERE si.id=?1",
                           "ligne de vente"));
    return insert_children(
        conn, op, id, p, "payments", rows::sale_payment(), payments,
        "SELECT s.commerce_id FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id "
        "WHERE sp.id=?1",
        "paiement de vente");
}

// A credit paid before its sale was pulled: the sale takes what the
// payments made of it.
Status follow_credits_paid_before(db::Connection& conn, const PendingOp& op, const std::string& id) {
    db::Stmt st = conn.prepare(
        "SELECT id FROM customer_credits c WHERE sale_id=?1 AND commerce_id=?2 "
        "AND EXISTS(SELECT 1 FROM customer_credit_payments WHERE credit_id = c.id)");
    st.bind_all(id, op.commerce_id);
    std::vector<std::string> credits;
    for (;;) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        credits.push_back(st.text(0));
    }
    for (const auto& credit : credits) TV_TRY(recompute_customer_credit(conn, credit));
    return {};
}

}  // namespace

Status apply_sale_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner_by(conn, kSaleOwnerSql, id, op.commerce_id, "vente"));
    TV_TRY(check_new_sale(conn, op, id, p));
    TV_TRY_ASSIGN(const bool inserted, insert_sale_row(conn, op, id, p));
    TV_TRY(insert_sale_lines(conn, op, id, p));
    if (const json* mv = array_of(p, "stock_movements")) {
        TV_TRY(apply_stock_movements(conn, op.commerce_id, text_or_empty(p, "ref"),
                                     text_or_empty(p, "created_at"), op.created_at, *mv));
    }
    if (inserted) TV_TRY(follow_credits_paid_before(conn, op, id));
    return refresh_sale_return_state(conn, id);
}

namespace {

// A return not yet here is checked before it is written against its sale's
// lines.
Status check_new_return(db::Connection& conn, const PendingOp& op, const std::string& id,
                        const std::string& sale_id, const json& p) {
    TV_TRY_ASSIGN(const bool present,
                  row_exists(conn, "SELECT EXISTS(SELECT 1 FROM sale_returns WHERE id=?1)", id));
    if (present) return {};
    SaleReturnCheck snap;
    snap.commerce_id = op.commerce_id;
    snap.id = id;
    snap.sale_id = sale_id;
    snap.refund_amount = number_or(p, "refund_amount", 0);
    if (const json* items = array_of(p, "items")) {
        for (const json& it : *items) {
            snap.lines.push_back(
                {text_or_empty(it, "sale_item_id"), number_or(it, "qty", 0), number_or(it, "refund", 0)});
        }
    }
    auto checked = validate_sale_return(conn, snap);
    if (checked) return {};
    return refuse_pulled_document("retour", "refusé", id, checked.error());
}

// The return's row and its lines, new ones only; gives whether the return
// was new.
Result<bool> insert_return(db::Connection& conn, const PendingOp& op, const std::string& id, const json& p) {
    static const std::string insert =
        insert_sql(rows::sale_return(), {"id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    static const std::string items =
        insert_sql(rows::sale_return_item(), {"id", "return_id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
    TV_TRY(write_fields(conn, insert, rows::sale_return(), kInserted, p, id));
    const bool inserted = conn.changes() == 1;
    TV_TRY(insert_children(conn, op, id, p, "items", rows::sale_return_item(), items,
                           "SELECT s.commerce_id FROM sale_return_items ri JOIN sale_returns r ON r.id = "
                           "ri.return_id JOIN sales s ON s.id = r.sale_id WHERE ri.id=?1",
                           "ligne de retour"));
    return inserted;
}

// The customer's credit that a return cut, and by how much; none when the
// return cut no credit.
struct ReturnCreditCut {
    std::string credit_id;
    double cut = 0;
};

std::optional<ReturnCreditCut> credit_cut_of(const json& p) {
    auto cut = opt_number(p, "credit_cut");
    auto credit_id = opt_text(p, "credit_id");
    if (!(cut && *cut > 0 && credit_id)) return std::nullopt;
    return ReturnCreditCut{std::move(*credit_id), *cut};
}

// The part of the customer's credit that a new return cancels, when it has one.
Status cut_credit(db::Connection& conn, const PendingOp& op, const json& p) {
    const std::optional<ReturnCreditCut> credit = credit_cut_of(p);
    if (!credit) return {};
    TV_TRY(check_owner(conn, "customer_credits", credit->credit_id, op.commerce_id, "créance"));
    TV_TRY(db::execute(conn,
                       "UPDATE customer_credits SET initial = MAX(0, initial - ?2) WHERE id = ?1 AND commerce_id = ?3",
                       credit->credit_id, credit->cut, op.commerce_id));
    return recompute_customer_credit(conn, credit->credit_id);
}

// The sale and its credit take the time of a new return.
Status follow_return_time(db::Connection& conn, const PendingOp& op, const std::string& sale_id, const json& p) {
    std::string created_at = text_or_empty(p, "created_at");
    if (created_at.empty()) created_at = op.created_at;
    TV_TRY(follow_change_time(conn, "sales", sale_id, op.commerce_id, created_at));
    const std::optional<ReturnCreditCut> credit = credit_cut_of(p);
    if (!credit) return {};
    return follow_change_time(conn, "customer_credits", credit->credit_id, op.commerce_id, created_at);
}

// A new return of a sale cancelled elsewhere, or beyond what was sold, is
// shown to the shop as a conflict.
Status note_return_conflicts(db::Connection& conn, const PendingOp& op, const std::string& sale_id,
                             const std::optional<std::string>& state_before) {
    if (state_before && *state_before == "Annulée") {
        TV_TRY(record_sync_conflict(conn, op.commerce_id, "return_after_cancel", sale_id, op.id, op.payload,
                                    "Retour reçu pour une vente déjà annulée sur un autre appareil "
                                    "(remboursement/restock à vérifier)."));
    }
    TV_TRY_ASSIGN(const SoldAndReturned q, sold_and_returned(conn, sale_id));
    if (q.sold > 0 && q.returned > q.sold + 0.0001) {
        TV_TRY(
            record_sync_conflict(conn, op.commerce_id, "return", sale_id, op.id, op.payload,
                                 "Retour au-delà du vendu : " + plain_number(q.returned) +
                                     " retourné(s) pour " + plain_number(q.sold) +
                                     " vendu(s) (double retour concurrent, remboursement/restock en trop)."));
    }
    return {};
}

}  // namespace

Status apply_sale_return_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string sale_id = text_or_empty(p, "sale_id");
    TV_TRY(check_owner_by(conn, kReturnOwnerSql, id, op.commerce_id, "retour"));
    TV_TRY(check_owner_by(conn, kSaleOwnerSql, sale_id, op.commerce_id, "vente"));
    TV_TRY(check_new_return(conn, op, id, sale_id, p));
    TV_TRY_ASSIGN(const bool inserted, insert_return(conn, op, id, p));
    if (const json* mv = array_of(p, "stock_movements")) {
        TV_TRY(apply_stock_movements(conn, op.commerce_id, id, text_or_empty(p, "created_at"), op.created_at,
                                     *mv));
    }
    if (inserted) TV_TRY(cut_credit(conn, op, p));
    std::optional<std::string> state_before;
    if (inserted && !sale_id.empty()) {
        TV_TRY_ASSIGN(state_before,
                      db::query_text(conn, "SELECT state FROM sales WHERE id=?1 AND commerce_id=?2", sale_id,
                                     op.commerce_id));
    }
    TV_TRY(refresh_sale_return_state(conn, sale_id));
    if (inserted) TV_TRY(follow_return_time(conn, op, sale_id, p));
    if (inserted && !sale_id.empty()) TV_TRY(note_return_conflicts(conn, op, sale_id, state_before));
    return {};
}

namespace {

// A sale's first cancel: a conflict when the sale was returned here, then
// the state and the record's reason.
Status mark_pulled_cancel(db::Connection& conn, const PendingOp& op, const std::string& sale_id,
                          const json& p) {
    TV_TRY_ASSIGN(
        const bool returned,
        row_exists(conn,
                   "SELECT EXISTS(SELECT 1 FROM sale_return_items sri JOIN sale_items si ON si.id = "
                   "sri.sale_item_id WHERE si.sale_id=?1)",
                   sale_id));
    if (returned) {
        TV_TRY(record_sync_conflict(conn, op.commerce_id, "cancel_after_return", sale_id, op.id, op.payload,
                                    "Annulation reçue pour une vente déjà retournée sur un autre appareil "
                                    "(remboursement/restock à vérifier)."));
    }
    static const std::string cancel =
        update_sql(rows::sale_cancel(), kUpdated, "id=?1 AND commerce_id=?2", 2, {"state"});
    return write_fields(conn, cancel, rows::sale_cancel(), kUpdated, p, sale_id, op.commerce_id,
                        std::string_view("Annulée"));
}

}  // namespace

Status apply_sale_cancel_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string sale_id = opt_text(p, "sale_id").value_or(op.entity_id);
    TV_TRY(check_owner_by(conn, kSaleOwnerSql, sale_id, op.commerce_id, "vente"));
    // A cancellation that overtook its sale waits for it: applied now, it
    // would change nothing and the sale would then arrive as still paid.
    TV_TRY_ASSIGN(const bool sale_here,
                  row_exists(conn, "SELECT EXISTS(SELECT 1 FROM sales WHERE id=?1)", sale_id));
    if (!sale_here) {
        return fail(sync_rejection_error(
            "annulation", sale_id, CheckRejection::pending("vente " + sale_id + " pas encore répliquée")));
    }
    // A sale already cancelled (this cancel applied again, or another one
    // that came first) keeps its state, its reason and its conflicts: a
    // return that came after the first cancel recorded its own.
    TV_TRY_ASSIGN(
        const bool cancelled,
        row_exists(conn, "SELECT EXISTS(SELECT 1 FROM sales WHERE id=?1 AND state='Annulée')", sale_id));
    if (!cancelled) TV_TRY(mark_pulled_cancel(conn, op, sale_id, p));
    if (const json* mv = array_of(p, "stock_movements")) {
        TV_TRY(apply_stock_movements(conn, op.commerce_id, sale_id, op.created_at, op.created_at, *mv));
    }
    // The credit it settles takes its time, never going back behind a
    // later payment's that came first.
    TV_TRY(
        db::execute(conn,
                    "UPDATE customer_credits SET remaining=0, status='Soldé', "
                    "updated_at=CASE WHEN updated_at IS NULL OR updated_at < ?3 THEN ?3 ELSE updated_at END "
                    "WHERE sale_id=?1 AND commerce_id=?2 AND status!='Soldé'",
                    sale_id, op.commerce_id, op.created_at));
    return follow_change_time(conn, "sales", sale_id, op.commerce_id, op.created_at);
}

}  // namespace tarveno::sync::apply

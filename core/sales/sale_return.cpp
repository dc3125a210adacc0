/*
 * Takes goods back from a stored sale and refunds them in one transaction. create_return is the
 * entry point: it checks the request and the caller's permission, plans the lines, shares out the
 * refund, writes the rows with their restock, cuts the sale's customer credit, pays out the rest,
 * stores the sale's new state and appends the change record. Each step feeds the next: the planned
 * lines give the refund amounts, and the credit cut gives the rest that a drawer or an account
 * must pay. The new state comes after the return lines are inserted, since it sums them back from
 * the table.
 */
#include "core/sales/sale_return.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/sales/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/catalogue/stock.hpp"
#include "core/partners/advances.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sales {

namespace {

using nlohmann::json;

// One accepted entry of the request, filled by plan_return_lines from the stored sale line. `qty`
// is in the unit sold and `amount` is its price before the sale's discount; `base_qty` is the
// quantity that goes back to stock. Without a product_id there is nothing to restock.
struct Retained {
    std::string sale_item_id;
    double qty = 0;
    double amount = 0;
    double base_qty = 0;
    std::optional<std::string> product_id;
    std::optional<std::string> variant;
};

// Where a sale's money went, for a refund that names no account: the drawer
// that took its cash (`drawer_open` tells whether that drawer can still pay
// out here), else the account that took most of it.
struct SaleMoneyPlace {
    std::optional<std::string> drawer;
    bool drawer_open = false;
    // Looked up only when no drawer was found, and empty too when the sale has no incoming
    // treasury movement.
    std::optional<std::string> account;
};

Result<SaleMoneyPlace> sale_money_place(db::Connection& conn, const std::string& commerce_id,
                                        const std::string& sale_id) {
    SaleMoneyPlace place;
    {
        // The join drops movements whose session is not stored for this commerce. Only incoming
        // amounts count, and the lowest rowid wins, so a sale paid into two drawers answers the
        // first one recorded.
        db::Stmt st = conn.prepare(
            "SELECT cm.cash_session_id\n"
            "  FROM cash_movements cm JOIN cash_sessions cs ON cs.id = cm.cash_session_id AND cs.commerce_id = ?1\n"
            " WHERE cm.commerce_id=?1 AND cm.root_type='sale' AND cm.root_id=?2 AND cm.amount > 0\n"
            " ORDER BY cm.rowid LIMIT 1");
        st.bind_all(commerce_id, sale_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) place.drawer = st.text(0);
    }
    // A known drawer ends the search even when it is closed. choose_refund_source reads "drawer
    // set, not open" as "use the caller's own drawer", so falling through to the account lookup
    // here would change who pays.
    if (place.drawer) {
        // A drawer pulled from another installation never pays out here.
        TV_TRY_ASSIGN(place.drawer_open, is_cash_session_open_here(conn, commerce_id, *place.drawer));
        return place;
    }
    // With 300 on one account and 500 on another, the second is chosen; equal amounts go to the
    // lowest rowid.
    TV_TRY_ASSIGN(place.account,
                  db::query_text(conn,
                                 "SELECT account_id FROM treasury_movements\n"
                                 " WHERE commerce_id=?1 AND root_type='sale' AND root_id=?2 AND amount > 0\n"
                                 " ORDER BY amount DESC, rowid LIMIT 1",
                                 commerce_id, sale_id));
    return place;
}

// The sale's ratio of total to subtotal (its discount, spread over the
// lines), read under the writer lock so that a cancellation or another return
// that commits first is seen here.
Result<double> read_returnable_sale(db::Connection& conn, const std::string& commerce_id, const std::string& sale_id) {
    db::Stmt st = conn.prepare("SELECT state, subtotal, total FROM sales WHERE id=?1 AND commerce_id=?2");
    st.bind_all(sale_id, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    // Only a cancelled sale is refused by its state. One already returned in full passes here and
    // is stopped by the quantity check in plan_return_lines.
    if (st.text(0) == "Annulée") return fail(CoreError::validation("Vente annulée : retour impossible."));
    const double subtotal = st.f64(1);
    // A subtotal of 200 and a total of 180 give 0.9. A subtotal of zero would divide by zero, so
    // it counts as no discount.
    return subtotal > 0 ? st.f64(2) / subtotal : 1.0;
}

// The request's lines against the sale's lines and their earlier returns.
Result<std::vector<Retained>> plan_return_lines(db::Connection& conn, const std::string& sale_id,
                                                const CreateReturnInput& input) {
    std::vector<Retained> lines;
    // Quantity of each line taken by the earlier entries of this request.
    std::map<std::string, double> taken;
    for (const auto& item : input.items) {
        // The negated comparison skips NaN as well as zero and negative quantities. A request made
        // only of such entries ends in the "no valid quantity" error after the loop.
        if (!(item.qty > 0)) continue;
        Retained r;
        r.sale_item_id = item.sale_item_id;
        r.qty = item.qty;
        double sold = 0, unit_price = 0, factor = 1;
        {
            // The sale_id condition ties the line to this sale: a line id taken from another sale
            // gives NotFound instead of a refund at that sale's price.
            db::Stmt st = conn.prepare(
                "SELECT product_id, qty, unit_price, unit_factor, variant\n"
                "  FROM sale_items WHERE id=?1 AND sale_id=?2");
            st.bind_all(item.sale_item_id, sale_id);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (!row) return fail(CoreError::not_found());
            r.product_id = st.opt_text(0);
            sold = st.f64(1);
            unit_price = st.f64(2);
            factor = st.f64(3);
            r.variant = st.opt_text(4);
        }
        double returned = 0;
        {
            // Sums the returns already stored. This request's own lines are not inserted yet,
            // which is why `taken` counts them separately.
            db::Stmt st = conn.prepare("SELECT COALESCE(SUM(qty),0) FROM sale_return_items WHERE sale_item_id=?1");
            st.bind(1, item.sale_item_id);
            TV_TRY_ASSIGN(bool row, st.step());
            if (row) returned = st.f64(0);
        }
        // A reference into the map, created at 0 on first use, so the addition below is seen by
        // later entries for the same line.
        double& in_request = taken[item.sale_item_id];
        // With 5 sold, 2 returned earlier and two entries of 2 for the same line, the first gives
        // 2+0+2=4 and passes, the second 2+2+2=6 and is refused. The 0.0001 margin absorbs
        // floating-point error: 0.1 taken three times adds up to slightly more than 0.3.
        if (returned + in_request + item.qty > sold + 0.0001) {
            return fail(CoreError::validation("Quantité retournée supérieure à la quantité vendue."));
        }
        in_request += item.qty;
        // Full price on purpose: the discount ratio is handed separately to compute_return_refund,
        // so applying it here would count it twice.
        r.amount = unit_price * item.qty;
        // Returning 2 of a unit with factor 12 puts 24 back in stock. A factor of zero or less is
        // treated as 1.
        r.base_qty = factor > 0 ? item.qty * factor : item.qty;
        lines.push_back(std::move(r));
    }
    if (lines.empty()) return fail(CoreError::validation("Aucune quantité valide à retourner."));
    return lines;
}

// What the written rows give to the change record.
struct ReturnRows {
    json items = json::array();
    json moves = json::array();
};

// The return, its lines with their refund shares, and the restock of
// tracked products.
Result<ReturnRows> write_return_rows(db::Connection& conn, const MemberContext& caller,
                                     const CreateReturnInput& input, const std::string& return_id,
                                     const std::vector<Retained>& lines, const ReturnRefund& refund,
                                     const std::string& refund_mode, const std::string& now) {
    const std::string& commerce_id = caller.commerce_id;
    // `refund_amount` is the whole refund, including the part later cut from the customer credit,
    // not just the money paid out.
    TV_TRY(db::execute(conn,
                       "INSERT INTO sale_returns (id, sale_id, seller_id, reason, refund_amount, refund_mode, created_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       return_id, input.sale_id, caller.account_id, input.reason, refund.amount, refund_mode, now));
    ReturnRows out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        const std::string rti = new_prefixed_id("RTI-");
        // Share i belongs to line i because create_return builds the amounts from this same vector
        // in the same order. Filtering or sorting one without the other would give lines the wrong
        // refund.
        const double share = refund.shares[i];
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES (?1,?2,?3,?4,?5)",
                           rti, return_id, l.sale_item_id, l.qty, share));
        const sync::RowShape& items = sync::rows::sale_return_item();
        json& item = out.items.emplace_back(json::object());
        sync::field(item, items, "id") = rti;
        sync::field(item, items, "sale_item_id") = l.sale_item_id;
        sync::field(item, items, "qty") = l.qty;
        sync::field(item, items, "refund") = share;
        // A line without a product keeps its return row but moves no stock. Code added below this
        // skip does not run for such lines.
        if (!l.product_id) continue;
        const std::string move_id = new_prefixed_id("STM-");
        TV_TRY_ASSIGN(std::optional<json> move,
                      catalogue::restock(conn, commerce_id,
                                         {.id = move_id,
                                          .product_id = *l.product_id,
                                          .variant = l.variant,
                                          .qty_delta = l.base_qty,
                                          .kind = "return"},
                                         return_id, now));
        // An empty result adds nothing, so the record can hold fewer moves than items.
        if (move) out.moves.push_back(std::move(*move));
    }
    return out;
}

// The part of the refund cut from the sale's credit, and the rest to pay out.
struct CreditCut {
    // Set as soon as the sale has a credit, even when nothing is cut from it.
    std::optional<std::string> credit_id;
    double cut = 0;
    double rest = 0;
};

Result<CreditCut> cut_sale_credit(db::Connection& conn, const std::string& commerce_id, const std::string& sale_id,
                                  double refund_amount, const MoneyScale& money, const std::string& now) {
    CreditCut out;
    double credit_remaining = 0;
    {
        // If the sale has several credits, only the one with the largest remaining amount is cut.
        // With none, the split runs against a remaining amount of 0.
        db::Stmt st = conn.prepare(
            "SELECT id, remaining FROM customer_credits WHERE sale_id=?1 AND commerce_id=?2 ORDER BY remaining DESC LIMIT 1");
        st.bind_all(sale_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            out.credit_id = st.text(0);
            credit_remaining = st.f64(1);
        }
    }
    const RefundSplit split = split_refund_over_credit(refund_amount, credit_remaining, money);
    out.cut = split.cut;
    out.rest = split.rest;
    if (out.credit_id && out.cut > 0) {
        // SQL evaluates the right-hand sides on the row as it was before the update, so the status
        // test sees the new remaining amount. With initial 100, remaining 80 and a cut of 80, the
        // row becomes 20 and 0 and turns 'Soldé'. Lowering both by the same cut keeps their
        // difference, 20 here, unchanged.
        TV_TRY(db::execute(conn,
                           "UPDATE customer_credits SET initial = MAX(initial - ?2, 0), remaining = MAX(remaining - ?2, 0),\n"
                           " status = CASE WHEN remaining - ?2 <= ?4 THEN 'Soldé' ELSE status END, updated_at = ?3\n"
                           " WHERE id=?1",
                           *out.credit_id, out.cut, now, money.tolerance));
    }
    return out;
}

// Where the rest is paid from: an account named by the request; otherwise
// where the sale's money went: its drawer while that drawer is open, or the
// account it filled; a drawer closed since has handed its cash on, so the
// caller's own open drawer pays, as for a sale that moved no money here.
struct RefundSource {
    // When both fields are set, pay_out_refund uses the account.
    std::optional<std::string> account;
    std::optional<std::string> session;
};

Result<RefundSource> choose_refund_source(db::Connection& conn, const MemberContext& caller,
                                          const CreateReturnInput& input, double rest) {
    const std::string& commerce_id = caller.commerce_id;
    RefundSource source;
    // The default payer, which may be empty. It is looked up even when an account is named, and
    // replaced below if the sale's own drawer is still open.
    TV_TRY_ASSIGN(source.session, find_open_cash_session(conn, commerce_id, caller.account_id));
    source.account = input.refund_account_id;
    if (!source.account && rest > 0) {
        TV_TRY_ASSIGN(const SaleMoneyPlace place, sale_money_place(conn, commerce_id, input.sale_id));
        // The sale's open drawer replaces the caller's. If the sale had a drawer that is now
        // closed, neither branch runs and the caller's session stands. Only a sale without any
        // drawer falls back to its account, which may itself be empty.
        if (place.drawer_open) {
            source.session = place.drawer;
        } else if (!place.drawer) {
            source.account = place.account;
        }
    }
    // Nothing is required when the rest is 0: a return fully absorbed by the credit succeeds
    // without an open drawer.
    if (!source.account && rest > 0) {
        if (!source.session) {
            return fail(CoreError::validation(
                "Aucune source pour le remboursement : ouvrez votre caisse ou choisissez un compte de trésorerie."));
        }
        // Checked on the drawer finally chosen, before any money is posted.
        TV_TRY(check_cash_available(conn, commerce_id, *source.session, rest));
    }
    return source;
}

// Relies on choose_refund_source having run with the same `rest`: it guarantees a session when
// there is no account and something to pay, and the dereference of `source.session` below depends
// on that.
Status pay_out_refund(db::Connection& conn, const MemberContext& caller, const CreateReturnInput& input,
                      const std::string& return_id, const RefundSource& source, double rest, const std::string& now) {
    if (!(rest > 0)) return {};
    if (source.account) {
        // The amount is negative because money leaves. The movement is rooted on the return, not
        // the sale, so sale_money_place does not take it for money the sale brought in.
        return ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = *source.account,
                                        .amount = -rest,
                                        .kind = "return",
                                        .root = sync::MovementRoot{"sale_return", return_id},
                                        .label = "Remboursement retour",
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name},
                                       now);
    }
    return ledger::post_to_drawer(conn, caller.commerce_id,
                                  {.id = new_prefixed_id("CMV-"),
                                   .session_id = *source.session,
                                   .ref = "RET-" + return_id.substr(0, 10),
                                   .type = "Retour",
                                   .detail = input.reason.value_or("Retour client"),
                                   .mode_label = "Comptant",
                                   .amount = -rest,
                                   .seller_id = caller.account_id,
                                   .root_type = "sale_return",
                                   .root_id = return_id},
                                  now);
}

// The sale's new state over all its returns, stored.
Result<std::string> update_state_after_return(db::Connection& conn, const std::string& sale_id,
                                              const std::string& now) {
    std::string new_state = "Retour partiel";
    {
        // Both sums cover the whole sale, and the second includes the return just inserted. With 5
        // sold, a first return of 2 leaves "Retour partiel" and a later one of 3 reaches
        // "Retournée". Comparing totals is enough because plan_return_lines caps each line at its
        // sold quantity.
        db::Stmt st = conn.prepare(
            "SELECT (SELECT COALESCE(SUM(qty),0) FROM sale_items WHERE sale_id=?1),\n"
            "       (SELECT COALESCE(SUM(sri.qty),0) FROM sale_return_items sri\n"
            "          JOIN sale_items si ON si.id = sri.sale_item_id WHERE si.sale_id=?1)");
        st.bind(1, sale_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            const double sold = st.f64(0), returned = st.f64(1);
            if (sold > 0 && sold <= returned + 0.0001) new_state = "Retournée";
        }
    }
    TV_TRY(db::execute(conn, "UPDATE sales SET state=?2, updated_at=?3 WHERE id=?1", sale_id, new_state, now));
    return new_state;
}

// Gathers the return, its lines, its stock moves and the credit cut into one payload. The header
// fields repeat the values inserted by write_return_rows, so a change to one has to be carried to
// the other. `rows` is taken by value because its arrays are moved into the payload.
Status capture_return(db::Connection& conn, const MemberContext& caller, const CreateReturnInput& input,
                      const std::string& return_id, double refund_amount, const std::string& refund_mode,
                      ReturnRows rows, const CreditCut& credit, const std::string& now) {
    TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
    const sync::RowShape& row = sync::rows::sale_return();
    json payload = json::object();
    sync::field(payload, row, "id") = return_id;
    sync::field(payload, row, "sale_id") = input.sale_id;
    sync::field(payload, row, "seller_id") = caller.account_id;
    sync::field(payload, row, "reason") = json_opt_text(input.reason);
    sync::field(payload, row, "refund_amount") = refund_amount;
    sync::field(payload, row, "refund_mode") = refund_mode;
    sync::field(payload, row, "created_at") = now;
    sync::field(payload, row, "items") = std::move(rows.items);
    sync::field(payload, row, "stock_movements") = std::move(rows.moves);
    sync::field(payload, row, "credit_id") = json_opt_text(credit.credit_id);
    sync::field(payload, row, "credit_cut") = credit.credit_id ? credit.cut : 0.0;
    return sync::append_payload(conn, caller.commerce_id, "sale_return", return_id, "insert", payload, device, now);
}

}  // namespace

Result<ReturnOutput> create_return(db::Connection& conn, const MemberContext& caller,
                                            const CreateReturnInput& input) {
    const std::string& commerce_id = caller.commerce_id;
    const std::string& sale_id = input.sale_id;
    // This check and the next two run before the transaction begins, so a refused request never
    // takes the writer lock.
    if (input.items.empty()) return fail(CoreError::validation("Aucun article à retourner."));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CancelSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));
    // Read once, so that the return, the credit, the sale and the change record carry the same
    // time.
    const std::string now = now_rfc3339();
    // Stored and captured as given; it does not choose the payer, which depends on the named
    // account and on where the sale's money went.
    const std::string refund_mode = input.refund_mode.value_or("Comptant");

    // Everything from the sale's state on is read under the writer lock.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const double ratio, read_returnable_sale(conn, commerce_id, sale_id));
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    const MoneyScale money = MoneyScale::of(d);
    TV_TRY_ASSIGN(const std::vector<Retained> lines, plan_return_lines(conn, sale_id, input));
    std::vector<double> amounts;
    for (const auto& l : lines) amounts.push_back(l.amount);
    const ReturnRefund refund = compute_return_refund(amounts, ratio, money);

    const std::string return_id = new_prefixed_id("RET-");
    TV_TRY_ASSIGN(ReturnRows rows,
                  write_return_rows(conn, caller, input, return_id, lines, refund, refund_mode, now));
    // The refund: cut from the sale's credit first, the rest paid out.
    TV_TRY_ASSIGN(const CreditCut credit, cut_sale_credit(conn, commerce_id, sale_id, refund.amount, money, now));
    // Needs the credit cut first, since only the rest requires a source and a cash check.
    TV_TRY_ASSIGN(const RefundSource source, choose_refund_source(conn, caller, input, credit.rest));
    TV_TRY(pay_out_refund(conn, caller, input, return_id, source, credit.rest, now));
    // Has to follow write_return_rows, or this return would be left out of the sum. The audit line
    // below uses the resulting state.
    TV_TRY_ASSIGN(const std::string new_state, update_state_after_return(conn, sale_id, now));
    TV_TRY(capture_return(conn, caller, input, return_id, refund.amount, refund_mode, std::move(rows), credit, now));
    TV_TRY(write_audit_line(conn, caller, "sale_return", "Retour de vente (" + new_state + ")", return_id,
                            refund.amount));
    // Each failing step above returns before this line, so the commit is reached only when the
    // rows, the money, the state, the change record and the audit line have all been written.
    TV_TRY(txn.commit());
    return ReturnOutput{return_id, refund.amount, new_state};
}

}  // namespace tarveno::sales

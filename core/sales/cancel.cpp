#include "core/sales/cancel.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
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
#include "core/sales/sale.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sales {

namespace {

using nlohmann::json;

struct SaleLine {
    std::string id;
    std::string product_id;
    double qty = 0;
    double factor = 1;
    std::optional<std::string> variant;
};

struct PaymentRow {
    std::string id;
    std::string mode_label;
    std::optional<std::string> account;
    double amount = 0;
};

// The sale as its cancellation needs it, read under the writer lock: a
// return or another cancellation that commits first is seen here.
struct CancelTarget {
    std::string ref;
    std::optional<std::string> session;
    std::optional<std::string> client_id;
};

Result<CancelTarget> read_cancellable_sale(db::Connection& conn, const std::string& commerce_id,
                                           const std::string& sale_id) {
    CancelTarget target;
    {
        db::Stmt st =
            conn.prepare("SELECT state, ref, cash_session_id, client_id FROM sales WHERE id=?1 AND commerce_id=?2");
        st.bind_all(sale_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(CoreError::not_found());
        if (st.text(0) == "Annulée") return fail(CoreError::validation("Cette vente est déjà annulée."));
        target.ref = st.text(1);
        target.session = st.opt_text(2);
        target.client_id = st.opt_text(3);
    }
    auto has_return = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM sale_returns WHERE sale_id=?1)", sale_id);
    if (!has_return) return fail(has_return.error());
    if (has_return->value_or(0) != 0) {
        return fail(CoreError::validation(
            "Cette vente a déjà un retour : l'annulation totale est impossible. Utilisez un retour pour les "
            "articles restants."));
    }
    return target;
}

// Puts the sold quantities of tracked products back in stock; answers the
// stock movements of the change record.
Result<json> restock_lines(db::Connection& conn, const std::string& commerce_id, const std::string& sale_id,
                           const std::string& now) {
    json moves = json::array();
    std::vector<SaleLine> lines;
    db::Stmt st = conn.prepare("SELECT id, product_id, qty, unit_factor, variant FROM sale_items WHERE sale_id=?1");
    st.bind(1, sale_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        lines.push_back({st.text(0), st.opt_text(1).value_or(""), st.f64(2), st.f64(3), st.opt_text(4)});
    }
    for (const auto& line : lines) {
        if (line.product_id.empty()) continue;
        const std::string move_id = "STM-CANCEL-" + line.id;
        TV_TRY_ASSIGN(std::optional<json> move,
                      catalogue::restock(conn, commerce_id,
                                         {.id = move_id,
                                          .product_id = line.product_id,
                                          .variant = line.variant,
                                          .qty_delta = line.factor > 0 ? line.qty * line.factor : line.qty,
                                          .kind = "cancel"},
                                         sale_id, now));
        if (move) moves.push_back(std::move(*move));
    }
    return moves;
}

// The cash that this sale's own movements put in the drawer, whatever the
// payment's label; payments into an account never made one, so nothing is
// taken back twice.
Result<double> read_drawer_cash_back(db::Connection& conn, const std::string& commerce_id,
                                     const std::string& sale_id, const std::string& session, int d) {
    db::Stmt st = conn.prepare(
        "SELECT COALESCE(SUM(amount),0) FROM cash_movements\n"
        " WHERE commerce_id=?1 AND root_type='sale' AND root_id=?2 AND cash_session_id=?3");
    st.bind_all(commerce_id, sale_id, session);
    TV_TRY_ASSIGN(bool row, st.step());
    return row ? round_amount(st.f64(0), d) : 0.0;
}

Result<std::vector<PaymentRow>> read_payment_rows(db::Connection& conn, const std::string& sale_id) {
    std::vector<PaymentRow> rows;
    db::Stmt st = conn.prepare(
        "SELECT id, mode_label, treasury_account_id, amount FROM sale_payments WHERE sale_id=?1 ORDER BY rowid");
    st.bind(1, sale_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        rows.push_back({st.text(0), st.text(1), st.opt_text(2), st.f64(3)});
    }
    return rows;
}

// The sale's own movements into accounts, in the order it wrote them.
Result<std::vector<std::pair<std::string, double>>> read_account_deposits(db::Connection& conn,
                                                                           const std::string& commerce_id,
                                                                           const std::string& sale_id) {
    std::vector<std::pair<std::string, double>> deposits;
    db::Stmt mv = conn.prepare(
        "SELECT account_id, amount FROM treasury_movements\n"
        " WHERE commerce_id=?1 AND root_type='sale' AND root_id=?2 ORDER BY rowid");
    mv.bind_all(commerce_id, sale_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, mv.step());
        if (!row) break;
        deposits.emplace_back(mv.text(0), mv.f64(1));
    }
    return deposits;
}

// Money reversal of the payment rows. What went into an account goes back out
// of the account that the sale's own movement named, by that movement's
// amount: the sale wrote one movement per payment routed to an account, in
// payment order. An advance goes back to the customer.
Status reverse_payments(db::Connection& conn, const MemberContext& caller, const std::string& sale_id,
                        const CancelTarget& target, int d, const std::string& now) {
    const std::string& commerce_id = caller.commerce_id;
    TV_TRY_ASSIGN(const std::vector<PaymentRow> rows, read_payment_rows(conn, sale_id));
    TV_TRY_ASSIGN(const auto deposits, read_account_deposits(conn, commerce_id, sale_id));
    size_t next_deposit = 0;
    for (const auto& pay : rows) {
        if (pay.mode_label == kCreditLabel) continue;
        const double amount = round_amount(pay.amount, d);
        if (pay.mode_label == kAdvanceLabel) {
            // The advance balance paid this part (the sale moved no money
            // into any account or drawer for it): it goes back to the customer.
            if (!target.client_id || !(amount > 0)) continue;
            TV_TRY(ledger::post_to_advance(conn, commerce_id,
                                           {.id = "ADV-CANCEL-" + pay.id,
                                            .client_id = *target.client_id,
                                            .amount = amount,
                                            .kind = "annulation_vente",
                                            .ref_id = sale_id},
                                           now));
            continue;
        }
        // Cash of a sale with a session went into the drawer (given back apart).
        if (!pay.account && target.session) continue;
        std::string account;
        double taken = amount;
        if (next_deposit < deposits.size()) {
            account = deposits[next_deposit].first;
            taken = deposits[next_deposit].second;
            ++next_deposit;
        } else if (pay.account) {
            // No movement of the sale on this device: the payment's own account.
            account = *pay.account;
        } else {
            // The sale put this cash into no account here: nothing to take back.
            continue;
        }
        TV_TRY(check_account_balance(conn, commerce_id, account, taken));
        TV_TRY(ledger::post_to_account(conn, commerce_id,
                                       {.id = "TMV-CANCEL-" + pay.id,
                                        .account_id = account,
                                        .amount = -taken,
                                        .kind = "sale_cancel",
                                        .root = sync::MovementRoot{"sale_cancel", sale_id},
                                        .label = "Annulation vente",
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name,
                                        .balance = ledger::BalanceChange::unconditional},
                                       now));
    }
    return {};
}

// Settles the sale's credit, marks the sale cancelled and appends its one
// change record.
Status mark_cancelled(db::Connection& conn, const std::string& commerce_id, const std::string& sale_id,
                      const std::optional<std::string>& reason, json moves, const std::string& now) {
    TV_TRY(db::execute(conn,
                       "UPDATE customer_credits SET remaining=0, status='Soldé', updated_at=?2 WHERE sale_id=?1 AND "
                       "status != 'Soldé'",
                       sale_id, now));
    TV_TRY(db::execute(conn, "UPDATE sales SET state='Annulée', cancelled_reason=?2, updated_at=?3 WHERE id=?1",
                       sale_id, reason, now));
    TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
    const sync::RowShape& row = sync::rows::sale_cancel();
    json payload = json::object();
    sync::field(payload, row, "sale_id") = sale_id;
    sync::field(payload, row, "reason") = json_opt_text(reason);
    sync::field(payload, row, "stock_movements") = std::move(moves);
    return sync::append_payload(conn, commerce_id, "sale_cancel", sale_id, "insert", payload, device, now);
}

// Takes the sale's cash back out of its drawer. The movement's id follows
// from the sale, so it is written once.
Status take_back_drawer_cash(db::Connection& conn, const MemberContext& caller, const std::string& sale_id,
                             const CancelTarget& target, double cash_back, const std::string& now) {
    return ledger::post_to_drawer(conn, caller.commerce_id,
                                  {.id = "CMV-CANCEL-" + sale_id,
                                   .session_id = *target.session,
                                   .ref = target.ref,
                                   .type = "Annulation",
                                   .detail = "Annulation vente " + target.ref,
                                   .mode_label = "Comptant",
                                   .amount = -cash_back,
                                   .seller_id = caller.account_id,
                                   .root_type = "sale_cancel",
                                   .root_id = sale_id,
                                   .keep_existing = true},
                                  now);
}

}  // namespace

Status cancel_sale(db::Connection& conn, const MemberContext& caller, const std::string& sale_id,
                   const std::optional<std::string>& reason) {
    const std::string& commerce_id = caller.commerce_id;
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CancelSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const CancelTarget target, read_cancellable_sale(conn, commerce_id, sale_id));
    TV_TRY_ASSIGN(json moves, restock_lines(conn, commerce_id, sale_id, now));
    double cash_back = 0;
    if (target.session) {
        TV_TRY_ASSIGN(cash_back, read_drawer_cash_back(conn, commerce_id, sale_id, *target.session, d));
    }
    TV_TRY(reverse_payments(conn, caller, sale_id, target, d, now));
    // The cash goes back out of the sale's own drawer, and only while that
    // drawer is open on this installation: a drawer pulled from another
    // installation is that device's, and is refused here like a closed one.
    const bool give_back_cash = target.session && cash_back > 0;
    if (give_back_cash) {
        TV_TRY_ASSIGN(const bool open_here, is_cash_session_open_here(conn, commerce_id, *target.session));
        if (!open_here) return fail(CoreError::validation(std::string(kNoCashSessionForPayoutText)));
        TV_TRY(check_cash_available(conn, commerce_id, *target.session, cash_back));
    }
    TV_TRY(mark_cancelled(conn, commerce_id, sale_id, reason, std::move(moves), now));
    if (give_back_cash) TV_TRY(take_back_drawer_cash(conn, caller, sale_id, target, cash_back, now));
    std::string detail = "Vente annulée";
    if (reason && !reason->empty()) detail += " \u2014 " + *reason;
    TV_TRY(write_audit_line(conn, caller, "sale_cancel", detail, sale_id, std::nullopt));
    return txn.commit();
}

}  // namespace tarveno::sales

#include "core/sales/cancel.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/sales/amounts.hpp"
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

}  // namespace

Status cancel_sale(db::Connection& conn, const MemberContext& caller, const std::string& sale_id,
                   const std::optional<std::string>& reason) {
    const std::string& commerce_id = caller.commerce_id;
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CancelSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));

    // The state and the returns are read under the writer lock: a return or
    // another cancellation that commits first is seen here.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    std::string ref;
    std::optional<std::string> session;
    std::optional<std::string> client_id;
    {
        db::Stmt st =
            conn.prepare("SELECT state, ref, cash_session_id, client_id FROM sales WHERE id=?1 AND commerce_id=?2");
        st.bind_all(sale_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(CoreError::not_found());
        if (st.text(0) == "Annulée") return fail(CoreError::validation("Cette vente est déjà annulée."));
        ref = st.text(1);
        session = st.opt_text(2);
        client_id = st.opt_text(3);
    }
    {
        auto has_return = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM sale_returns WHERE sale_id=?1)", sale_id);
        if (!has_return) return fail(has_return.error());
        if (has_return->value_or(0) != 0) {
            return fail(CoreError::validation(
                "Cette vente a déjà un retour : l'annulation totale est impossible. Utilisez un retour pour les "
                "articles restants."));
        }
    }

    // Restock.
    json moves = json::array();
    {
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
            TV_TRY_ASSIGN(const bool tracked, catalogue::read_suivi_stock(conn, commerce_id, line.product_id));
            if (!tracked) continue;
            const double base = line.factor > 0 ? line.qty * line.factor : line.qty;
            // Stock only: the product's updated_at dates its catalogue edits.
            TV_TRY(db::execute(conn, "UPDATE products SET stock=stock+?2 WHERE id=?1 AND commerce_id=?3",
                               line.product_id, base, commerce_id));
            if (line.variant) {
                TV_TRY(db::execute(conn,
                                   "UPDATE product_variants SET stock=stock+?3 WHERE product_id=?1 AND value=?2 AND "
                                   "stock IS NOT NULL",
                                   line.product_id, *line.variant, base));
            }
            const std::string move_id = "STM-CANCEL-" + line.id;
            TV_TRY(db::execute(conn,
                               "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at)\n"
                               " VALUES (?1,?2,?3,?4,?5,'cancel',?6,?7)",
                               move_id, commerce_id, line.product_id, line.variant, base, sale_id, now));
            moves.push_back(json{{"id", move_id},
                                 {"product_id", line.product_id},
                                 {"variant", line.variant ? json(*line.variant) : json(nullptr)},
                                 {"qty_delta", base},
                                 {"kind", "cancel"}});
        }
    }

    // The cash that this sale's own movements put in the drawer, whatever the
    // payment's label; payments into an account never made one, so nothing
    // is taken back twice.
    double cash_back = 0;
    if (session) {
        db::Stmt st = conn.prepare(
            "SELECT COALESCE(SUM(amount),0) FROM cash_movements\n"
            " WHERE commerce_id=?1 AND root_type='sale' AND root_id=?2 AND cash_session_id=?3");
        st.bind_all(commerce_id, sale_id, *session);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) cash_back = round_to_decimals(st.f64(0), d);
    }

    // Money reversal of the payment rows. What went into an account goes back
    // out of the account that the sale's own movement named, by that
    // movement's amount: the sale wrote one movement per payment routed to an
    // account, in payment order.
    {
        std::vector<PaymentRow> rows;
        db::Stmt st = conn.prepare(
            "SELECT id, mode_label, treasury_account_id, amount FROM sale_payments WHERE sale_id=?1 ORDER BY rowid");
        st.bind(1, sale_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            rows.push_back({st.text(0), st.text(1), st.opt_text(2), st.f64(3)});
        }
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
        size_t next_deposit = 0;
        for (const auto& pay : rows) {
            if (pay.mode_label == kCreditLabel) continue;
            const double amount = round_to_decimals(pay.amount, d);
            if (pay.mode_label == kAdvanceLabel) {
                // The advance balance paid this part (the sale moved no money
                // into any account or drawer for it): it goes back to the customer.
                if (!client_id || !(amount > 0)) continue;
                const std::string adv_id = "ADV-CANCEL-" + pay.id;
                TV_TRY(insert_customer_advance(conn, adv_id, commerce_id, *client_id, amount,
                                                        "annulation_vente", std::string_view(sale_id), now));
                TV_TRY(sync::capture_customer_advance(conn, commerce_id, adv_id, now));
                continue;
            }
            // Cash of a sale with a session went into the drawer (given back below).
            if (!pay.account && session) continue;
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
            TV_TRY(credit_treasury_account(conn, commerce_id, account, -taken, now));
            TV_TRY(sync::insert_treasury_movement(conn, commerce_id, "TMV-CANCEL-" + pay.id, account, -taken,
                                                  "sale_cancel", sync::MovementRoot{"sale_cancel", sale_id},
                                                  "Annulation vente", caller.account_id, caller.account_name, now));
        }
    }

    if (session && cash_back > 0) {
        TV_TRY(check_cash_available(conn, commerce_id, *session, cash_back));
    }
    TV_TRY(db::execute(conn,
                       "UPDATE customer_credits SET remaining=0, status='Soldé', updated_at=?2 WHERE sale_id=?1 AND "
                       "status != 'Soldé'",
                       sale_id, now));
    TV_TRY(db::execute(conn, "UPDATE sales SET state='Annulée', cancelled_reason=?2, updated_at=?3 WHERE id=?1",
                       sale_id, reason, now));
    {
        TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
        json payload = {{"sale_id", sale_id},
                        {"reason", reason ? json(*reason) : json(nullptr)},
                        {"stock_movements", std::move(moves)}};
        TV_TRY(sync::append_payload(conn, commerce_id, "sale_cancel", sale_id, "insert", payload, device, now));
    }
    if (session && cash_back > 0) {
        const std::string move_id = "CMV-CANCEL-" + sale_id;
        TV_TRY(db::execute(conn,
                           "INSERT OR IGNORE INTO cash_movements\n"
                           " (id, cash_session_id, commerce_id, ref, type, detail, mode_label,\n"
                           "  amount, seller_id, created_at, root_type, root_id)\n"
                           " VALUES (?1,?2,?3,?4,'Annulation',?5,'Comptant',?6,?7,?8,'sale_cancel',?9)",
                           move_id, *session, commerce_id, ref, "Annulation vente " + ref, -cash_back,
                           caller.account_id, now, sale_id));
        TV_TRY(sync::capture_cash_movement(conn, commerce_id, move_id, now));
    }
    std::string detail = "Vente annulée";
    if (reason && !reason->empty()) detail += " \u2014 " + *reason;
    TV_TRY(write_audit_line(conn, caller, "sale_cancel", detail, sale_id, std::nullopt));
    return txn.commit();
}

}  // namespace tarveno::sales

#include "core/sales/sale_return.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/sales/amounts.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/catalogue/stock.hpp"
#include "core/partners/advances.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"

namespace tarveno::sales {

namespace {

using nlohmann::json;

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
    std::optional<std::string> account;
};

Result<SaleMoneyPlace> sale_money_place(db::Connection& conn, const std::string& commerce_id,
                                        const std::string& sale_id) {
    SaleMoneyPlace place;
    {
        // A drawer pulled from another installation never pays out here.
        db::Stmt st = conn.prepare(
            "SELECT cm.cash_session_id, cs.status = 'open' AND cs.device_id IS NULL\n"
            "  FROM cash_movements cm JOIN cash_sessions cs ON cs.id = cm.cash_session_id AND cs.commerce_id = ?1\n"
            " WHERE cm.commerce_id=?1 AND cm.root_type='sale' AND cm.root_id=?2 AND cm.amount > 0\n"
            " ORDER BY cm.rowid LIMIT 1");
        st.bind_all(commerce_id, sale_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            place.drawer = st.text(0);
            place.drawer_open = st.i64(1) != 0;
            return place;
        }
    }
    TV_TRY_ASSIGN(place.account,
                  db::query_text(conn,
                                 "SELECT account_id FROM treasury_movements\n"
                                 " WHERE commerce_id=?1 AND root_type='sale' AND root_id=?2 AND amount > 0\n"
                                 " ORDER BY amount DESC, rowid LIMIT 1",
                                 commerce_id, sale_id));
    return place;
}

}  // namespace

Result<ReturnOutput> create_return(db::Connection& conn, const MemberContext& caller,
                                            const CreateReturnInput& input) {
    const std::string& commerce_id = caller.commerce_id;
    const std::string& sale_id = input.sale_id;
    if (input.items.empty()) return fail(CoreError::validation("Aucun article à retourner."));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CancelSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));
    const std::string now = now_rfc3339();
    const std::string refund_mode = input.refund_mode.value_or("Comptant");

    // Everything from the sale's state on is read under the writer lock, so a
    // cancellation or another return that commits first is seen here.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    double ratio = 1;
    {
        db::Stmt st = conn.prepare("SELECT state, subtotal, total FROM sales WHERE id=?1 AND commerce_id=?2");
        st.bind_all(sale_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(CoreError::not_found());
        if (st.text(0) == "Annulée") return fail(CoreError::validation("Vente annulée : retour impossible."));
        const double subtotal = st.f64(1);
        if (subtotal > 0) ratio = st.f64(2) / subtotal;
    }
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    const double scale = minor_scale(d);
    const double half = 0.5 / scale;

    std::vector<Retained> lines;
    // Quantity of each line taken by the earlier entries of this request.
    std::map<std::string, double> taken;
    for (const auto& item : input.items) {
        if (!(item.qty > 0)) continue;
        Retained r;
        r.sale_item_id = item.sale_item_id;
        r.qty = item.qty;
        double sold = 0, unit_price = 0, factor = 1;
        {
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
            db::Stmt st = conn.prepare("SELECT COALESCE(SUM(qty),0) FROM sale_return_items WHERE sale_item_id=?1");
            st.bind(1, item.sale_item_id);
            TV_TRY_ASSIGN(bool row, st.step());
            if (row) returned = st.f64(0);
        }
        double& in_request = taken[item.sale_item_id];
        if (returned + in_request + item.qty > sold + 0.0001) {
            return fail(CoreError::validation("Quantité retournée supérieure à la quantité vendue."));
        }
        in_request += item.qty;
        r.amount = unit_price * item.qty;
        r.base_qty = factor > 0 ? item.qty * factor : item.qty;
        lines.push_back(std::move(r));
    }
    if (lines.empty()) return fail(CoreError::validation("Aucune quantité valide à retourner."));

    // The refund and each line's share of it.
    double s = 0;
    std::vector<double> weights;
    for (const auto& l : lines) {
        s += l.amount;
        weights.push_back(l.amount);
    }
    const double g = ratio * s;
    const int64_t m = std::isfinite(g) ? round_saturated(g * scale) : 0;
    const std::vector<int64_t> shares = split_amount(m, weights);
    const double refund_amount = from_minor(m, scale);

    const std::string return_id = new_prefixed_id("RET-");
    TV_TRY(db::execute(conn,
                       "INSERT INTO sale_returns (id, sale_id, seller_id, reason, refund_amount, refund_mode, created_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       return_id, sale_id, caller.account_id, input.reason, refund_amount, refund_mode, now));
    json items = json::array();
    json moves = json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        const std::string rti = new_prefixed_id("RTI-");
        const double refund = from_minor(shares[i], scale);
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES (?1,?2,?3,?4,?5)",
                           rti, return_id, l.sale_item_id, l.qty, refund));
        items.push_back(json{{"id", rti}, {"sale_item_id", l.sale_item_id}, {"qty", l.qty}, {"refund", refund}});
        if (!l.product_id) continue;
        TV_TRY_ASSIGN(const bool tracked, catalogue::read_suivi_stock(conn, commerce_id, *l.product_id));
        if (!tracked) continue;
        // Stock only: the product's updated_at dates its catalogue edits.
        TV_TRY(db::execute(conn, "UPDATE products SET stock = stock + ?2 WHERE id=?1 AND commerce_id=?3",
                           *l.product_id, l.base_qty, commerce_id));
        if (l.variant) {
            TV_TRY(db::execute(conn,
                               "UPDATE product_variants SET stock = stock + ?3\n"
                               " WHERE product_id=?1 AND value=?2 AND stock IS NOT NULL",
                               *l.product_id, *l.variant, l.base_qty));
        }
        const std::string move_id = new_prefixed_id("STM-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at)\n"
                           " VALUES (?1,?2,?3,?4,?5,'return',?6,?7)",
                           move_id, commerce_id, *l.product_id, l.variant, l.base_qty, return_id, now));
        moves.push_back(json{{"id", move_id},
                             {"product_id", *l.product_id},
                             {"variant", l.variant ? json(*l.variant) : json(nullptr)},
                             {"qty_delta", l.base_qty},
                             {"kind", "return"}});
    }

    // The refund: cut from the sale's credit first, the rest paid out.
    TV_TRY_ASSIGN(auto session, find_open_cash_session(conn, commerce_id, caller.account_id));
    std::optional<std::string> credit_id;
    double credit_remaining = 0;
    {
        db::Stmt st = conn.prepare(
            "SELECT id, remaining FROM customer_credits WHERE sale_id=?1 AND commerce_id=?2 ORDER BY remaining DESC LIMIT 1");
        st.bind_all(sale_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            credit_id = st.text(0);
            credit_remaining = st.f64(1);
        }
    }
    const double cut = round_to_decimals(std::min(refund_amount, std::max(credit_remaining, 0.0)), d);
    const double rest = round_to_decimals(std::max(refund_amount - cut, 0.0), d);
    if (credit_id && cut > 0) {
        TV_TRY(db::execute(conn,
                           "UPDATE customer_credits SET initial = MAX(initial - ?2, 0), remaining = MAX(remaining - ?2, 0),\n"
                           " status = CASE WHEN remaining - ?2 <= ?4 THEN 'Soldé' ELSE status END, updated_at = ?3\n"
                           " WHERE id=?1",
                           *credit_id, cut, now, half));
    }
    // An account named by the request pays. Otherwise the money goes back out
    // of where the sale's went: its drawer while that drawer is open, or the
    // account it filled; a drawer closed since has handed its cash on, so the
    // caller's own open drawer pays, as for a sale that moved no money here.
    std::optional<std::string> refund_account = input.refund_account_id;
    if (!refund_account && rest > 0) {
        TV_TRY_ASSIGN(const SaleMoneyPlace place, sale_money_place(conn, commerce_id, sale_id));
        if (place.drawer_open) {
            session = place.drawer;
        } else if (!place.drawer) {
            refund_account = place.account;
        }
    }
    if (!refund_account && rest > 0) {
        if (!session) {
            return fail(CoreError::validation(
                "Aucune source pour le remboursement : ouvrez votre caisse ou choisissez un compte de trésorerie."));
        }
        TV_TRY(check_cash_available(conn, commerce_id, *session, rest));
    }
    if (rest > 0) {
        if (refund_account) {
            const std::string& account = *refund_account;
            TV_TRY(debit_treasury_account(conn, commerce_id, account, rest, now));
            TV_TRY(sync::record_treasury_movement(conn, commerce_id, account, -rest, "return",
                                                  sync::MovementRoot{"sale_return", return_id},
                                                  "Remboursement retour", caller.account_id, caller.account_name,
                                                  now));
        } else {
            const std::string move_id = new_prefixed_id("CMV-");
            TV_TRY(db::execute(conn,
                               "INSERT INTO cash_movements\n"
                               " (id, cash_session_id, commerce_id, ref, type, detail, mode_label,\n"
                               "  amount, seller_id, created_at, root_type, root_id)\n"
                               " VALUES (?1,?2,?3,?4,'Retour',?5,'Comptant',?6,?7,?8,'sale_return',?9)",
                               move_id, *session, commerce_id, "RET-" + return_id.substr(0, 10),
                               input.reason.value_or("Retour client"), -rest, caller.account_id, now, return_id));
            TV_TRY(sync::capture_cash_movement(conn, commerce_id, move_id, now));
        }
    }

    // The sale's new state over all its returns.
    std::string new_state = "Retour partiel";
    {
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
    {
        TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
        json payload = {{"id", return_id},
                        {"sale_id", sale_id},
                        {"seller_id", caller.account_id},
                        {"reason", input.reason ? json(*input.reason) : json(nullptr)},
                        {"refund_amount", refund_amount},
                        {"refund_mode", refund_mode},
                        {"created_at", now},
                        {"items", std::move(items)},
                        {"stock_movements", std::move(moves)},
                        {"credit_id", credit_id ? json(*credit_id) : json(nullptr)},
                        {"credit_cut", credit_id ? cut : 0.0}};
        TV_TRY(sync::append_payload(conn, commerce_id, "sale_return", return_id, "insert", payload, device, now));
    }
    TV_TRY(write_audit_line(conn, caller, "sale_return", "Retour de vente (" + new_state + ")", return_id,
                            refund_amount));
    TV_TRY(txn.commit());
    return ReturnOutput{return_id, refund_amount, new_state};
}

}  // namespace tarveno::sales

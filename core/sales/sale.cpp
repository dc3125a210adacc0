#include "core/sales/sale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/refs.hpp"
#include "core/commerce/settings.hpp"
#include "core/sales/amounts.hpp"
#include "core/sales/checks.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/catalogue/stock.hpp"
#include "core/partners/advances.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"

namespace tarveno::sales {

namespace {

using nlohmann::json;

// Beyond 2^53 minor units a double no longer holds every unit.
constexpr int64_t kMaxMinor = int64_t{1} << 53;
constexpr double kStockEpsilon = 1e-6;

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

std::string fixed(double v, int decimals) {
    return fmt::format("{:.{}f}", v, decimals);
}

// A line after its catalogue lookups.
struct ResolvedLine {
    std::string code;
    std::string name;  // the catalogue name (the request's for a line without product)
    double factor = 1;
    int64_t minor = 0;
};

// A payment's account is an active payment account of the commerce.
Status check_payment_account(db::Connection& conn, const std::string& commerce_id, const std::string& account_id) {
    auto ok = db::query_i64(conn,
                            "SELECT EXISTS(SELECT 1 FROM treasury_accounts\n"
                            "         WHERE id=?1 AND commerce_id=?2 AND active=1 AND deleted=0 AND as_payment=1)",
                            account_id, commerce_id);
    if (!ok) return fail(ok.error());
    if (ok->value_or(0) == 0) {
        return fail(
            CoreError::validation("Compte de paiement invalide, inactif ou non autorisé comme moyen de paiement."));
    }
    return {};
}

Status check_sale_client(db::Connection& conn, const std::string& commerce_id, const std::string& client_id) {
    auto ok = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND commerce_id=?2)", client_id,
                            commerce_id);
    if (!ok) return fail(ok.error());
    if (ok->value_or(0) == 0) return fail(CoreError::validation("Client introuvable pour ce commerce."));
    return {};
}

// The products, accounts and customer that the sale names are read again
// under the write lock: one deleted since the plan was made is refused, never
// written.
Status recheck_named_rows(db::Connection& conn, const std::string& commerce_id, const CreateSaleInput& input) {
    for (const auto& item : input.items) {
        auto ok = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)",
                                item.product_id, commerce_id);
        if (!ok) return fail(ok.error());
        if (ok->value_or(0) == 0)
            return fail(CoreError::validation("Article introuvable pour ce commerce : vente refusée."));
    }
    for (const auto& pay : input.payments)
        if (pay.treasury_account_id) TV_TRY(check_payment_account(conn, commerce_id, *pay.treasury_account_id));
    if (input.client_id) TV_TRY(check_sale_client(conn, commerce_id, *input.client_id));
    return {};
}

Result<ResolvedLine> resolve_line(db::Connection& conn, const std::string& commerce_id,
                                  const SaleItemInput& item, double scale) {
    if (!(item.qty > 0)) {
        return fail(CoreError::validation(fmt::format("Quantité invalide pour « {} ».", item.product_name)));
    }
    if (item.unit_price < 0) {
        return fail(CoreError::validation(fmt::format("Prix unitaire négatif pour « {} ».", item.product_name)));
    }
    ResolvedLine line;
    line.minor = round_saturated(item.qty * static_cast<double>(to_minor(item.unit_price, scale)));
    if (is_blank(item.product_id)) {
        if (item.variant && !is_blank(*item.variant)) {
            return fail(CoreError::validation("Déclinaison impossible sur une ligne sans produit référencé."));
        }
        // A line must name a product of the catalogue: the coherence check of
        // every sale needs it, and a free line would fail there as an
        // internal error.
        return fail(CoreError::validation(
            fmt::format("Article sans produit référencé : « {} » doit être choisi dans le catalogue.",
                        item.product_name)));
    }
    {
        db::Stmt st = conn.prepare("SELECT code, name, base_unit FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(item.product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(CoreError::validation("Article introuvable pour ce commerce : vente refusée."));
        line.code = st.text(0);
        line.name = st.text(1);
        const std::string base_unit = st.text(2);
        if (item.unit_name && !is_blank(*item.unit_name) &&
            lower_ascii(trim_unicode(*item.unit_name)) != lower_ascii(trim_unicode(base_unit))) {
            const std::string unit = trim_unicode(*item.unit_name);
            db::Stmt u = conn.prepare("SELECT factor FROM product_units WHERE product_id=?1 AND name=?2");
            u.bind_all(item.product_id, unit);
            TV_TRY_ASSIGN(const bool urow, u.step());
            if (!urow) {
                return fail(CoreError::validation(
                    fmt::format("Unité « {} » inconnue pour « {} » : vente refusée.", unit, line.name)));
            }
            line.factor = u.f64(0);
            if (!(line.factor > 0)) {
                return fail(CoreError::validation(
                    fmt::format("Facteur d'unité invalide pour « {} » : vente refusée.", line.name)));
            }
        }
    }
    if (item.variant && !is_blank(*item.variant)) {
        const std::string variant = trim_unicode(*item.variant);
        TV_TRY_ASSIGN(auto exists, db::query_i64(
            conn, "SELECT EXISTS(SELECT 1 FROM product_variants WHERE product_id=?1 AND value=?2)", item.product_id,
            variant));
        if (exists.value_or(0) == 0) {
            return fail(CoreError::validation(
                fmt::format("Déclinaison « {} » inconnue pour « {} » : vente refusée.", variant, line.name)));
        }
    }
    if (line.minor > kMaxMinor || line.minor < -kMaxMinor) {
        return fail(CoreError::validation(fmt::format("Montant trop élevé pour « {} » : vente refusée.", item.product_name)));
    }
    return line;
}

// The amounts of a sale in minor units.
struct Amounts {
    int64_t subtotal = 0;
    int64_t discount = 0;
    int64_t total = 0;
    int64_t paid = 0;
    int64_t credit = 0;
    int64_t received = 0;
    int64_t remaining = 0;
};

Amounts compute_amounts(const CreateSaleInput& input, double scale) {
    Amounts a;
    for (const auto& item : input.items) {
        int64_t line = round_saturated(item.qty * static_cast<double>(to_minor(item.unit_price, scale)));
        if (!std::isfinite(item.qty) || !std::isfinite(item.unit_price)) line = 0;
        a.subtotal = add_minor(a.subtotal, line);
    }
    double discount = std::isnan(input.discount) ? 0 : std::max(input.discount, 0.0);
    a.discount = std::isinf(discount) ? 0 : to_minor(discount, scale);
    a.discount = std::min(a.discount, a.subtotal);
    a.total = sub_minor(a.subtotal, a.discount);
    for (const auto& pay : input.payments) {
        if (!std::isfinite(pay.amount)) continue;
        if (pay.mode_label == kCreditLabel) {
            a.credit = add_minor(a.credit, to_minor(pay.amount, scale));
        } else {
            a.paid = add_minor(a.paid, to_minor(pay.amount, scale));
        }
    }
    a.received = std::min(a.total, a.paid);
    a.remaining = std::max<int64_t>(sub_minor(a.total, a.received), 0);
    return a;
}

std::string state_word(const Amounts& a) {
    if (a.credit > 0) return a.received > 0 ? "Partiel" : "Crédit";
    return a.total > a.received ? "Paiement partiel" : "Payée";
}

// The credit limit of the customer, measured against its open credits.
Status check_credit_limit(db::Connection& conn, const std::string& commerce_id, const std::string& client_id,
                          double credit, int d, double tol) {
    double limit = 0;
    {
        db::Stmt st = conn.prepare("SELECT credit_limit FROM clients WHERE id=?1 AND commerce_id=?2");
        st.bind_all(client_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) limit = st.f64(0);
    }
    if (!(limit > 0)) return {};
    double outstanding = 0;
    {
        db::Stmt st = conn.prepare(
            "SELECT COALESCE(SUM(remaining),0) FROM customer_credits WHERE client_id=?1 AND status!='Soldé'");
        st.bind(1, client_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) outstanding = st.f64(0);
    }
    if (credit + outstanding > limit + tol) {
        return fail(CoreError::validation(fmt::format(
            "Plafond de crédit dépassé pour ce client : encours {} + nouveau crédit {} = {} / plafond {}.",
            fixed(outstanding, d), fixed(credit, d), fixed(credit + outstanding, d), fixed(limit, d))));
    }
    return {};
}

Status check_advance(db::Connection& conn, const std::string& commerce_id,
                     const std::optional<std::string>& client_id, double advance, int d, double tol) {
    if (!(advance > 0)) return {};
    if (!client_id) return fail(CoreError::validation("Un paiement par avance nécessite un client."));
    TV_TRY_ASSIGN(const double available, sum_customer_advances(conn, commerce_id, *client_id));
    if (advance > available + tol) {
        return fail(CoreError::validation(fmt::format("Avance insuffisante : {} disponible, {} demandé.",
                                                      fixed(available, d), fixed(advance, d))));
    }
    return {};
}

Result<std::optional<std::string>> find_cash_treasury_account(db::Connection& conn, const std::string& commerce_id) {
    return db::query_text(conn,
                          "SELECT id FROM treasury_accounts\n"
                          "         WHERE commerce_id=?1 AND active=1 AND deleted=0 AND type='cash'\n"
                          "         ORDER BY ROWID LIMIT 1",
                          commerce_id);
}

// Offline state of the device for the stock reserve.
struct StockSettings {
    bool block_below_cost = false;
    int64_t reserve_pct = 0;  // effective, 0 when the reserve does not apply
};

Result<StockSettings> read_stock_settings(db::Connection& conn, const std::string& commerce_id, TimePoint now) {
    StockSettings s;
    TV_TRY_ASSIGN(s.block_below_cost, get_setting_bool(conn, commerce_id, "block_sale_below_cost", false));
    TV_TRY_ASSIGN(int64_t pct, get_setting_i64(conn, commerce_id, "offline_stock_reserve_pct", 0));
    if (pct <= 0) return s;
    pct = std::min<int64_t>(pct, 90);
    TV_TRY_ASSIGN(const int64_t minutes_set, get_setting_i64(conn, commerce_id, "offline_stock_minutes", 30));
    int64_t minutes = std::max<int64_t>(minutes_set, 0);
    TV_TRY_ASSIGN(const auto last, sync::read_last_sync_at(conn, commerce_id));
    if (!last) return s;
    auto at = parse_time(*last);
    if (!at) return s;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::minutes>(now - *at).count();
    if (elapsed >= minutes) s.reserve_pct = pct;
    return s;
}

Status check_line_stock(db::Connection& conn, const std::string& commerce_id, const SaleItemInput& item,
                        const ResolvedLine& line, const StockSettings& settings, bool tracked, int d, double tol) {
    const double base_qty = line.factor * item.qty;
    if (tracked) {
        double stock = 0;
        {
            db::Stmt st = conn.prepare("SELECT stock FROM products WHERE id=?1 AND commerce_id=?2");
            st.bind_all(item.product_id, commerce_id);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (row && !st.is_null(0)) stock = st.f64(0);
        }
        if (base_qty > stock + kStockEpsilon) {
            return fail(CoreError::validation(fmt::format("Stock insuffisant pour « {} » : {} en stock, {} demandé.",
                                                          item.product_name, plain_number(stock),
                                                          plain_number(base_qty))));
        }
        if (settings.reserve_pct > 0) {
            const double reserve = std::floor(stock * static_cast<double>(settings.reserve_pct) / 100.0);
            if (base_qty > stock - reserve + kStockEpsilon) {
                return fail(CoreError::validation(fmt::format(
                    "Vente hors-ligne plafonnée pour « {} » : {} en stock, marge de sécurité de {} conservée. "
                    "Synchronisez l'appareil pour vendre au-delà.",
                    line.name, plain_number(stock), static_cast<int64_t>(reserve))));
            }
        }
        if (item.variant) {
            db::Stmt st = conn.prepare("SELECT stock FROM product_variants WHERE product_id=?1 AND value=?2");
            st.bind_all(item.product_id, *item.variant);
            TV_TRY_ASSIGN(const bool row, st.step());
            if (row && !st.is_null(0)) {
                const double vstock = st.f64(0);
                if (base_qty > vstock + kStockEpsilon) {
                    return fail(CoreError::validation(fmt::format("Stock insuffisant pour « {} » ({}) : {} en stock.",
                                                                  item.product_name, *item.variant,
                                                                  plain_number(vstock))));
                }
            }
        }
    }
    if (settings.block_below_cost && !item.product_id.empty()) {
        double cost = 0;
        db::Stmt st = conn.prepare("SELECT cost FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(item.product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row && !st.is_null(0)) cost = st.f64(0);
        const double unit_cost = cost * line.factor;
        if (unit_cost > 0 && unit_cost > item.unit_price + tol) {
            return fail(CoreError::validation(fmt::format("Vente à perte interdite pour « {} » : prix {} < coût {}.",
                                                          item.product_name, fixed(item.unit_price, d),
                                                          fixed(unit_cost, d))));
        }
    }
    return {};
}

// Puts money into a treasury account with its movement and change record.
Status deposit(db::Connection& conn, const MemberContext& caller, const std::string& account_id, double amount,
               const std::string& sale_id, const std::string& ref, const std::string& now) {
    TV_TRY(credit_treasury_account(conn, caller.commerce_id, account_id, amount, now));
    return sync::record_treasury_movement(conn, caller.commerce_id, account_id, amount, "sale",
                                          sync::MovementRoot{"sale", sale_id}, "Vente " + ref, caller.account_id,
                                          caller.account_name, now);
}

json opt_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// What create_sale decided before its transaction.
struct Plan {
    std::vector<ResolvedLine> lines;
    Amounts amounts;
    std::string state;
    int d = 0;
    double scale = 1;
    double tol = 0.5;
    double advance = 0;
    std::optional<std::string> key;
    std::optional<std::string> hash;
};

// Looks up a stored sale under the key: its id to replay, a refusal for other
// content, or none for a new sale. A failed lookup fails the request.
Result<std::optional<std::string>> find_replay(db::Connection& conn, const std::string& commerce_id,
                                               const std::string& key, const std::string& hash) {
    db::Stmt st = conn.prepare("SELECT id, request_hash FROM sales WHERE commerce_id=?1 AND idempotency_key=?2");
    st.bind_all(commerce_id, key);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    auto stored = st.opt_text(1);
    if (stored && *stored != hash) {
        return fail(CoreError::validation(
            "Cette vente a déjà été enregistrée avec un contenu différent. Videz le panier et recommencez."));
    }
    return std::optional<std::string>(st.text(0));
}

}  // namespace

std::string sale_request_hash(const CreateSaleInput& input) {
    // Built by appends only (GCC 12 warns falsely on "|" + std::string).
    std::string text = input.client_id.value_or("");
    auto field = [&text](char sep, std::string_view value) {
        text += sep;
        text += value;
    };
    field('|', fixed(input.discount, 2));
    field('|', input.due_date.value_or(""));
    for (const auto& item : input.items) {
        field('|', item.product_id);
        field(':', fixed(item.qty, 3));
        field(':', fixed(item.unit_price, 2));
        field(':', fixed(item.unit_factor, 3));
        field(':', item.variant.value_or(""));
    }
    for (const auto& pay : input.payments) {
        field('|', pay.mode_label);
        field(':', fixed(pay.amount, 2));
        field(':', pay.treasury_account_id.value_or(""));
    }
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

std::string label_sale_state(std::string_view stored_state, double received, double credit_remaining,
                             double credit_paid, bool has_credit, double tolerance) {
    if (stored_state == "Annulée" || stored_state == "Retournée" || stored_state == "Retour partiel") {
        return std::string(stored_state);
    }
    if (!has_credit) return "Payée";
    if (credit_remaining <= tolerance) return "Remboursée";
    if (credit_paid > tolerance || received > tolerance) return "Partiel";
    return "Crédit";
}

Result<SaleOutput> read_sale(db::Connection& conn, std::string_view sale_id) {
    int d = 0;
    {
        TV_TRY_ASSIGN(auto cur, db::query_text(conn,
                                  "SELECT c.currency FROM sales s JOIN commerces c ON c.id = s.commerce_id WHERE s.id = ?1",
                                  sale_id));
        if (cur) d = currency_decimals(*cur);
    }
    const double tol = 0.5 / minor_scale(d);
    db::Stmt st = conn.prepare(
        "SELECT s.id, s.ref, s.client_id, cl.name, s.seller_id, a.name,\n"
        "       s.state, s.subtotal, s.discount, s.total, s.received, s.remaining, s.created_at,\n"
        "       (SELECT GROUP_CONCAT(mode_label, ', ') FROM sale_payments WHERE sale_id = s.id),\n"
        "       (SELECT COALESCE(SUM(refund_amount),0) FROM sale_returns WHERE sale_id = s.id),\n"
        "       cc.id IS NOT NULL, COALESCE(cc.remaining,0), COALESCE(cc.paid,0)\n"
        "  FROM sales s\n"
        "  LEFT JOIN clients cl ON cl.id = s.client_id\n"
        "  LEFT JOIN accounts a ON a.id = s.seller_id\n"
        "  LEFT JOIN customer_credits cc ON cc.sale_id = s.id\n"
        " WHERE s.id = ?1");
    st.bind(1, sale_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    SaleOutput out;
    out.id = st.text(0);
    out.ref = st.text(1);
    out.client_id = st.opt_text(2);
    out.client_name = st.opt_text(3);
    out.seller_id = st.text(4);
    out.seller_name = st.opt_text(5).value_or("");
    out.subtotal = st.f64(7);
    out.discount = st.f64(8);
    out.total = st.f64(9);
    out.received = st.f64(10);
    out.remaining = st.f64(11);
    out.created_at = st.text(12);
    out.payment_labels = st.opt_text(13).value_or("");
    out.returned_total = st.f64(14);
    out.state = label_sale_state(st.text(6), out.received, st.f64(16), st.f64(17), st.i64(15) != 0, tol);
    return out;
}

Result<SaleOutput> create_sale(db::Connection& conn, const MemberContext& caller,
                                        const CreateSaleInput& input,
                                        const std::optional<std::string>& converted_quote_id) {
    const std::string& commerce_id = caller.commerce_id;
    // 1-3: the ticket, the permission, the commerce.
    if (input.items.empty()) return fail(CoreError::validation("Le ticket est vide."));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CreateSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));

    Plan plan;
    // 4: the idempotency key (a blank key is no key).
    plan.key = idempotency_key_or_null(input.idempotency_key);
    if (plan.key) {
        plan.hash = sale_request_hash(input);
        TV_TRY_ASSIGN(auto stored, find_replay(conn, commerce_id, *plan.key, *plan.hash));
        if (stored) return read_sale(conn, *stored);
    }
    // 5: the caller's open cash session.
    TV_TRY_ASSIGN(auto session, find_open_cash_session(conn, commerce_id, caller.account_id));
    TV_TRY_ASSIGN(const bool require_open, get_setting_bool(conn, commerce_id, "require_cash_open", true));
    if (require_open && !session) {
        return fail(CoreError::validation(
            "Aucune caisse ouverte à votre nom. Ouvrez votre caisse avant d'enregistrer une vente."));
    }
    // 6: selling on credit needs its own permission.
    for (const auto& pay : input.payments) {
        if (pay.mode_label == kCreditLabel) {
            TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::SellOnCredit));
            break;
        }
    }
    // 7: the amounts.
    TV_TRY_ASSIGN(plan.d, commerce_currency_decimals(conn, commerce_id));
    plan.scale = minor_scale(plan.d);
    plan.tol = 0.5 / plan.scale;
    plan.amounts = compute_amounts(input, plan.scale);
    const Amounts& am = plan.amounts;
    const double credit = from_minor(am.credit, plan.scale);
    // 8: the credit part.
    if (am.credit > 0) {
        if (!input.client_id) {
            return fail(CoreError::validation(
                "Une vente à crédit nécessite un client. Sélectionnez un client ou changez le mode de paiement."));
        }
        TV_TRY(check_credit_limit(conn, commerce_id, *input.client_id, credit, plan.d, plan.tol));
    }
    // 9: the lines.
    for (const auto& item : input.items) {
        TV_TRY_ASSIGN(ResolvedLine line, resolve_line(conn, commerce_id, item, plan.scale));
        plan.lines.push_back(std::move(line));
    }
    // 10: the payments.
    for (const auto& pay : input.payments) {
        if (!(pay.amount > 0)) return fail(CoreError::validation("Un montant de paiement doit être supérieur à 0."));
        TV_TRY(require_account_for_payment_mode(pay.mode_label, pay.treasury_account_id));
        if (pay.treasury_account_id) TV_TRY(check_payment_account(conn, commerce_id, *pay.treasury_account_id));
    }
    // 11: the customer.
    if (input.client_id) TV_TRY(check_sale_client(conn, commerce_id, *input.client_id));
    // 12: the advance.
    {
        double sum = 0;
        for (const auto& pay : input.payments) {
            if (pay.mode_label == kAdvanceLabel && std::isfinite(pay.amount)) sum += pay.amount;
        }
        plan.advance = round_to_decimals(sum, plan.d);
        TV_TRY(check_advance(conn, commerce_id, input.client_id, plan.advance, plan.d, plan.tol));
    }
    // 13: coverage.
    {
        const double total = from_minor(am.total, plan.scale);
        const double uncovered = std::max(total - from_minor(am.paid, plan.scale), 0.0);
        if (uncovered > plan.tol + credit) {
            return fail(CoreError::validation("Vente non soldée : la part à crédit ne couvre pas le reste dû."));
        }
        if (credit > uncovered + plan.tol) {
            return fail(CoreError::validation("La part à crédit dépasse le reste dû."));
        }
    }
    // 14: the state word.
    plan.state = state_word(am);

    // 15: ids, time and the transaction (under the writer lock: every read
    // below sees what is committed and nothing changes it before the commit).
    const std::string sale_id = new_prefixed_id("SAL-");
    const TimePoint now_tp = now_utc();
    const std::string now = format_rfc3339(now_tp);
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    if (plan.key) {
        // Another request with this key may have committed since the lookup.
        TV_TRY_ASSIGN(auto stored, find_replay(conn, commerce_id, *plan.key, *plan.hash));
        if (stored) {
            txn.rollback();
            return read_sale(conn, *stored);
        }
    }
    TV_TRY_ASSIGN(session, find_open_cash_session(conn, commerce_id, caller.account_id));
    if (require_open && !session) {
        return fail(CoreError::validation(
            "Aucune caisse ouverte à votre nom. Ouvrez votre caisse avant d'enregistrer une vente."));
    }
    TV_TRY(recheck_named_rows(conn, commerce_id, input));
    // Balances are read again under the lock so that two sales of one
    // customer cannot both spend one limit or one advance.
    if (am.credit > 0) TV_TRY(check_credit_limit(conn, commerce_id, *input.client_id, credit, plan.d, plan.tol));
    TV_TRY(check_advance(conn, commerce_id, input.client_id, plan.advance, plan.d, plan.tol));
    TV_TRY_ASSIGN(const std::string ref, next_document_ref(conn, "sales", "VTE", commerce_id, 1000));

    const double subtotal = from_minor(am.subtotal, plan.scale);
    const double discount = from_minor(am.discount, plan.scale);
    const double total = from_minor(am.total, plan.scale);
    const double received = from_minor(am.received, plan.scale);
    const double remaining = from_minor(am.remaining, plan.scale);

    // 16: the sale row.
    TV_TRY(db::execute(conn,
                       "INSERT INTO sales\n"
                       " (id, commerce_id, ref, cash_session_id, client_id, seller_id, state,\n"
                       "  subtotal, discount, total, received, remaining, created_at, updated_at, idempotency_key, request_hash)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13,?14,?15)",
                       sale_id, commerce_id, ref, session, input.client_id, caller.account_id, plan.state, subtotal,
                       discount, total, received, remaining, now, plan.key, plan.hash));

    // 17: stock settings.
    TV_TRY_ASSIGN(const StockSettings stock_settings, read_stock_settings(conn, commerce_id, now_tp));

    // 18: the coherence check.
    {
        SaleSnapshot snap;
        snap.commerce_id = commerce_id;
        snap.seller_id = caller.account_id;
        snap.client_id = input.client_id;
        for (size_t i = 0; i < input.items.size(); ++i) {
            const auto& item = input.items[i];
            snap.lines.push_back({item.product_id, item.qty, item.unit_price,
                                  from_minor(plan.lines[i].minor, plan.scale)});
        }
        for (const auto& pay : input.payments) {
            snap.payments.push_back({pay.mode_label, pay.treasury_account_id, pay.amount});
        }
        snap.subtotal = subtotal;
        snap.discount = discount;
        snap.total = total;
        snap.received = received;
        snap.remaining = remaining;
        if (auto outcome = validate_sale(conn, snap); !outcome) {
            return fail(CoreError::internal("vente incohérente : " + rejection_debug(outcome.error())));
        }
    }

    json items = json::array();
    json stock_moves = json::array();
    json payments = json::array();

    // 19: lines, with their stock checks and writes.
    for (size_t i = 0; i < input.items.size(); ++i) {
        const auto& item = input.items[i];
        const ResolvedLine& line = plan.lines[i];
        TV_TRY_ASSIGN(const bool tracked, catalogue::read_suivi_stock(conn, commerce_id, item.product_id));
        TV_TRY(check_line_stock(conn, commerce_id, item, line, stock_settings, tracked, plan.d, plan.tol));
        const std::string item_id = new_prefixed_id("SIT-");
        const double line_total = from_minor(line.minor, plan.scale);
        // Prices are kept on the money grid of the schema (three decimals).
        const double unit_price = round_to_grid(item.unit_price);
        std::optional<double> orig_price;
        if (item.orig_price) orig_price = round_to_grid(*item.orig_price);
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_items\n"
                           " (id, sale_id, product_id, product_code, product_name, variant,\n"
                           "  unit_name, qty, unit_price, orig_price, line_total, unit_factor)\n"
                           " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                           item_id, sale_id, item.product_id, line.code, line.name, item.variant, item.unit_name,
                           item.qty, unit_price, orig_price, line_total, line.factor));
        items.push_back(json{{"id", item_id},
                             {"product_id", item.product_id},
                             {"product_code", line.code},
                             {"product_name", line.name},
                             {"variant", opt_json(item.variant)},
                             {"unit_name", opt_json(item.unit_name)},
                             {"qty", item.qty},
                             {"unit_price", unit_price},
                             {"orig_price", orig_price ? json(*orig_price) : json(nullptr)},
                             {"line_total", line_total},
                             {"unit_factor", line.factor}});
        if (!tracked) continue;
        const double base_qty = line.factor * item.qty;
        TV_TRY(db::execute(conn, "UPDATE products SET stock = stock - ?2\n WHERE id = ?1 AND commerce_id = ?3",
                           item.product_id, base_qty, commerce_id));
        const std::string move_id = new_prefixed_id("STM-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at)\n"
                           " VALUES (?1,?2,?3,?4,?5,'sale',?6,?7)",
                           move_id, commerce_id, item.product_id, item.variant, -base_qty, ref, now));
        stock_moves.push_back(json{{"id", move_id},
                                   {"product_id", item.product_id},
                                   {"variant", opt_json(item.variant)},
                                   {"qty_delta", -base_qty},
                                   {"kind", "sale"}});
        if (item.variant) {
            TV_TRY(db::execute(conn,
                               "UPDATE product_variants SET stock = stock - ?3\n"
                               " WHERE product_id = ?1 AND value = ?2 AND stock IS NOT NULL",
                               item.product_id, *item.variant, base_qty));
        }
    }

    // 20: payments and the routing of their money.
    std::string labels;
    double served = 0;
    const std::string detail = input.items.front().product_name + " ×" + std::to_string(input.items.size());
    for (const auto& pay : input.payments) {
        double recorded = 0;
        if (pay.mode_label == kCreditLabel) {
            recorded = round_to_decimals(pay.amount, plan.d);
        } else {
            recorded = round_to_decimals(std::min(pay.amount, std::max(total - served, 0.0)), plan.d);
            served += recorded;
            if (!(recorded > 0)) continue;
        }
        const std::string pay_id = new_prefixed_id("PAY-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_payments (id, sale_id, treasury_account_id, mode_label, amount)\n"
                           " VALUES (?1,?2,?3,?4,?5)",
                           pay_id, sale_id, pay.treasury_account_id, pay.mode_label, recorded));
        if (!labels.empty()) labels += ", ";
        labels += pay.mode_label;
        payments.push_back(json{{"id", pay_id},
                                {"treasury_account_id", opt_json(pay.treasury_account_id)},
                                {"mode_label", pay.mode_label},
                                {"amount", recorded}});
        if (pay.mode_label == kCreditLabel) continue;
        if (pay.mode_label == kAdvanceLabel) {
            if (!input.client_id) continue;
            const std::string adv_id = new_prefixed_id("ADV-");
            TV_TRY(insert_customer_advance(conn, adv_id, commerce_id, *input.client_id, -recorded, "vente",
                                                    std::string_view(sale_id), now));
            TV_TRY(sync::capture_customer_advance(conn, commerce_id, adv_id, now));
            continue;
        }
        if (pay.treasury_account_id) {
            TV_TRY(deposit(conn, caller, *pay.treasury_account_id, recorded, sale_id, ref, now));
        } else if (session) {
            const std::string move_id = new_prefixed_id("CMV-");
            TV_TRY(db::execute(conn,
                               "INSERT INTO cash_movements\n"
                               " (id, cash_session_id, commerce_id, ref, type, detail, mode_label,\n"
                               "  amount, seller_id, created_at, root_type, root_id)\n"
                               " VALUES (?1,?2,?3,?4,'Vente',?5,'Comptant',?6,?7,?8,'sale',?9)",
                               move_id, *session, commerce_id, ref, detail, recorded, caller.account_id, now,
                               sale_id));
            TV_TRY(sync::capture_cash_movement(conn, commerce_id, move_id, now));
        } else {
            TV_TRY_ASSIGN(const auto account, find_cash_treasury_account(conn, commerce_id));
            if (!account) {
                return fail(CoreError::validation(
                    "Aucun compte « Espèces » actif pour tracer cet encaissement comptant : ouvrez une caisse ou "
                    "créez un compte espèces."));
            }
            TV_TRY(deposit(conn, caller, *account, recorded, sale_id, ref, now));
        }
    }

    // 21: the customer credit.
    if (am.credit > 0 && input.client_id) {
        const std::string credit_id = new_prefixed_id("CRD-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO customer_credits\n"
                           " (id, commerce_id, client_id, sale_id, initial, paid, remaining,\n"
                           "  status, due_date, created_at, updated_at)\n"
                           " VALUES (?1,?2,?3,?4,?5,0,?5,'Crédit',?7,?6,?6)",
                           credit_id, commerce_id, *input.client_id, sale_id, credit, now, input.due_date));
        std::optional<std::string_view> due;
        if (input.due_date) due = *input.due_date;
        TV_TRY(sync::capture_customer_credit(conn, commerce_id, credit_id, *input.client_id, sale_id, credit, due,
                                             now));
    }

    // 22: one change record for the whole sale.
    {
        json payload = {{"id", sale_id},
                        {"ref", ref},
                        {"cash_session_id", opt_json(session)},
                        {"client_id", opt_json(input.client_id)},
                        {"seller_id", caller.account_id},
                        {"state", plan.state},
                        {"subtotal", subtotal},
                        {"discount", discount},
                        {"total", total},
                        {"received", received},
                        {"remaining", remaining},
                        {"created_at", now},
                        {"items", std::move(items)},
                        {"stock_movements", std::move(stock_moves)},
                        {"payments", std::move(payments)}};
        TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
        TV_TRY(sync::append_payload(conn, commerce_id, "sale", sale_id, "insert", payload, device, now));
    }

    if (converted_quote_id) {
        TV_TRY(write_audit_line(conn, caller, "quote_convert", "Devis converti en vente " + ref, *converted_quote_id,
                                total));
    } else {
        TV_TRY(write_audit_line(conn, caller, "sale", "Vente " + ref, sale_id, total));
    }

    // 23: commit, then the answer from the values written.
    TV_TRY(txn.commit());
    SaleOutput out;
    out.id = sale_id;
    out.ref = ref;
    out.client_id = input.client_id;
    if (input.client_id) {
        auto name = db::query_text(conn, "SELECT name FROM clients WHERE id=?1", *input.client_id);
        if (name && name->has_value()) out.client_name = **name;
    }
    out.seller_id = caller.account_id;
    {
        auto name = db::query_text(conn, "SELECT name FROM accounts WHERE id=?1", caller.account_id);
        out.seller_name = (name && name->has_value()) ? **name : caller.account_name;
    }
    out.state = plan.state;
    out.subtotal = subtotal;
    out.discount = discount;
    out.total = total;
    out.received = received;
    out.remaining = remaining;
    out.created_at = now;
    out.payment_labels = labels;
    out.returned_total = 0;
    return out;
}

}  // namespace tarveno::sales

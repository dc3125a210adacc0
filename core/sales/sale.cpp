/*
 * Turns a checked-out ticket into a stored sale, replays a sale already stored under the same
 * idempotency key, and reads one sale back with its display state. create_sale first builds a Plan
 * without a transaction: replay lookup, checks, amounts in minor units and resolved catalogue
 * lines. It then opens the transaction and reads again what another request could have changed.
 * After that come the sale row, the lines with their stock, the payments with their money, the
 * customer credit, the change record and the audit line, and then the commit. Plan lines, planned
 * rows, locked products and request items are vectors in the same order, matched by index.
 */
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
#include "core/cash/ledger.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/partners/advances.hpp"
#include "core/partners/balance.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/checks/sales.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sales {

namespace {

using nlohmann::json;

// Slack for stock comparisons on doubles. Taking 0.1 twice from 0.3 leaves 0.09999999999999998, so
// selling the last 0.1 would be refused without it.
constexpr double kStockEpsilon = 1e-6;

// Spaces alone count as empty, so a variant, unit or product id made of blanks is treated as not
// given.
bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

// A number in the request fingerprint. The stored fingerprints were written
// this way, so it never changes.
std::string hash_number(double v, int decimals) {
    // The number of decimals is fixed, so equal values give equal text: 2 with three decimals is
    // "2.000", whether the request held 2 or 2.0.
    return fmt::format("{:.{}f}", v, decimals);
}

// A line after its catalogue lookups.
struct ResolvedLine {
    std::string code;
    std::string name;  // the catalogue name (the request's for a line without product)
    // Base units in one sold unit. Stock and cost are kept per base unit, so both are compared
    // after multiplying by this.
    double factor = 1;
    // The line's amount in minor units, from the quantity and the price as sent.
    int64_t minor = 0;
};

// A payment's account is an active payment account of the commerce.
Status check_payment_account(db::Connection& conn, const std::string& commerce_id, const std::string& account_id) {
    // The commerce is part of the condition, so an account of another commerce is refused just
    // like an unknown one. plan_sale asks this before the transaction and recheck_named_rows asks
    // it again inside it.
    auto ok = db::query_i64(conn,
                            "SELECT EXISTS(SELECT 1 FROM treasury_accounts\n"
                            "         WHERE id=?1 AND commerce_id=?2 AND active=1 AND deleted=0 AND as_payment=1)",
                            account_id, commerce_id);
    // A failed query keeps its own error and isn't turned into a refusal of the account.
    if (!ok) return fail(ok.error());
    if (ok->value_or(0) == 0) {
        return fail(
            CoreError::validation("Compte de paiement invalide, inactif ou non autorisé comme moyen de paiement."));
    }
    return {};
}

// Only the existence of the customer in this commerce is tested; the credit limit and the advance
// have their own checks.
Status check_sale_client(db::Connection& conn, const std::string& commerce_id, const std::string& client_id) {
    auto ok = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND commerce_id=?2)", client_id,
                            commerce_id);
    if (!ok) return fail(ok.error());
    if (ok->value_or(0) == 0) return fail(CoreError::validation("Client introuvable pour ce commerce."));
    return {};
}

// A line's product as read under the write lock: whether its stock is
// followed, and its stock at that read.
struct FreshProduct {
    // A product without a stored choice is followed, as the COALESCE in recheck_named_rows gives 1
    // for null.
    bool tracked = true;
    double stock = 0;
};

// The products, accounts and customer that the sale names are read again
// under the write lock: one deleted since the plan was made is refused, never
// written. Each line's product is read once, with what the stock check needs.
Result<std::vector<FreshProduct>> recheck_named_rows(db::Connection& conn, const std::string& commerce_id,
                                                     const CreateSaleInput& input) {
    // Filled in item order, one entry per line even when two lines name the same product, because
    // write_lines finds its product by the line's index.
    std::vector<FreshProduct> products;
    products.reserve(input.items.size());
    for (const auto& item : input.items) {
        db::Stmt st = conn.prepare("SELECT COALESCE(suivi_stock,1), stock FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(item.product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(CoreError::validation("Article introuvable pour ce commerce : vente refusée."));
        // A null stock reads as 0, so a followed product with no stored level can't be sold until
        // it gets one; an unfollowed product isn't held back by it.
        products.push_back({st.i64(0) != 0, st.is_null(1) ? 0.0 : st.f64(1)});
    }
    // A payment without an account has nothing to check here; its drawer or cash account is
    // settled when the money is routed.
    for (const auto& pay : input.payments)
        if (pay.treasury_account_id) TV_TRY(check_payment_account(conn, commerce_id, *pay.treasury_account_id));
    if (input.client_id) TV_TRY(check_sale_client(conn, commerce_id, *input.client_id));
    return products;
}

// Checks one line and gives its catalogue code, name, unit factor and amount. The factor comes
// from product_units and not from the request's own unit_factor, so the stock taken follows the
// catalogue.
Result<ResolvedLine> resolve_line(db::Connection& conn, const std::string& commerce_id,
                                  const SaleItemInput& item, const MoneyScale& money) {
    // Written as a negation so that NaN is refused too; a test for qty <= 0 would let it through.
    if (!(item.qty > 0)) {
        return fail(CoreError::validation(fmt::format("Quantité invalide pour « {} ».", item.product_name)));
    }
    // A price of 0 is accepted, so a line may be given away; block_sale_below_cost can still
    // refuse it later.
    if (item.unit_price < 0) {
        return fail(CoreError::validation(fmt::format("Prix unitaire négatif pour « {} ».", item.product_name)));
    }
    ResolvedLine line;
    line.minor = line_minor(item.qty, item.unit_price, money);
    // Both ways out of this branch refuse the line, so the code below can count on a product id
    // that isn't blank.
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
        // The base unit, compared without outer spaces and ASCII case, keeps the factor at 1 and
        // needs no row in product_units. Another unit is looked up by its trimmed name: a unit
        // with factor 12 sold twice takes 24 base units.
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
            // The factor multiplies the quantity taken from stock: 0 would sell without taking
            // anything and a negative one would add stock.
            if (!(line.factor > 0)) {
                return fail(CoreError::validation(
                    fmt::format("Facteur d'unité invalide pour « {} » : vente refusée.", line.name)));
            }
        }
    }
    // The variant must belong to this very product; the same value under another product doesn't
    // count.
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
    // Bounds the amount on both sides before it goes into the plan, so the amounts taken from
    // line.minor afterwards stay within kMaxMinor.
    if (line.minor > kMaxMinor || line.minor < -kMaxMinor) {
        return fail(CoreError::validation(fmt::format("Montant trop élevé pour « {} » : vente refusée.", item.product_name)));
    }
    return line;
}

// The credit limit of the customer, measured against its open credits.
Status check_credit_limit(db::Connection& conn, const std::string& commerce_id, const std::string& client_id,
                          double credit, int d, double tol) {
    // Stays 0 when the customer isn't found, which passes as "no limit" here. plan_sale asks for
    // the limit before the customer's existence, so an unknown customer is refused a little later
    // by check_sale_client.
    double limit = 0;
    {
        db::Stmt st = conn.prepare("SELECT credit_limit FROM clients WHERE id=?1 AND commerce_id=?2");
        st.bind_all(client_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) limit = st.f64(0);
    }
    // A limit of 0 or less means that no ceiling is set, not that credit is forbidden.
    if (!(limit > 0)) return {};
    double outstanding = 0;
    {
        // Settled credits are left out by their status, and a customer without open credits gives
        // 0 through the COALESCE.
        db::Stmt st = conn.prepare(
            "SELECT COALESCE(SUM(remaining),0) FROM customer_credits WHERE client_id=?1 AND status!='Soldé'");
        st.bind(1, client_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) outstanding = st.f64(0);
    }
    // Reaching the limit exactly is allowed. With a limit of 500 and 450 outstanding, a new credit
    // of 50 passes and one of 60 is refused, as 510 is above 500 by more than the tolerance.
    if (credit + outstanding > limit + tol) {
        return fail(CoreError::validation(fmt::format(
            "Plafond de crédit dépassé pour ce client : encours {} + nouveau crédit {} = {} / plafond {}.",
            fixed_amount(outstanding, d), fixed_amount(credit, d), fixed_amount(credit + outstanding, d),
            fixed_amount(limit, d))));
    }
    return {};
}

// Compares the advance asked for with what the customer has left. It runs once for the plan and
// once under the lock, where the second run keeps two sales from spending the same advance.
Status check_advance(db::Connection& conn, const std::string& commerce_id,
                     const std::optional<std::string>& client_id, double advance, int d, double tol) {
    // A sale without an advance payment leaves here, so it needs no customer.
    if (!(advance > 0)) return {};
    if (!client_id) return fail(CoreError::validation("Un paiement par avance nécessite un client."));
    TV_TRY_ASSIGN(const double available, sum_customer_advances(conn, commerce_id, *client_id));
    if (advance > available + tol) {
        return fail(CoreError::validation(fmt::format("Avance insuffisante : {} disponible, {} demandé.",
                                                      fixed_amount(available, d), fixed_amount(advance, d))));
    }
    return {};
}

// Picks the same account on each call as long as the accounts don't change, thanks to the order by
// ROWID. No match is an empty result and not an error; route_payment_money turns it into a
// refusal.
Result<std::optional<std::string>> find_cash_treasury_account(db::Connection& conn, const std::string& commerce_id) {
    return db::query_text(conn,
                          "SELECT id FROM treasury_accounts\n"
                          "         WHERE commerce_id=?1 AND active=1 AND deleted=0 AND type='cash'\n"
                          "         ORDER BY ROWID LIMIT 1",
                          commerce_id);
}

// Offline state of the device for the stock reserve.
struct StockSettings {
    // When set, check_line_stock refuses a line priced under its cost, for followed and unfollowed
    // products alike.
    bool block_below_cost = false;
    int64_t reserve_pct = 0;  // effective, 0 when the reserve does not apply
};

// The reserve applies once the last synchronisation is old enough. With 20 percent and 30 minutes,
// a device last synchronised 45 minutes ago gets a reserve of 20, and one synchronised 10 minutes
// ago gets 0.
Result<StockSettings> read_stock_settings(db::Connection& conn, const std::string& commerce_id, TimePoint now) {
    StockSettings s;
    TV_TRY_ASSIGN(s.block_below_cost, get_setting_bool(conn, commerce_id, "block_sale_below_cost", false));
    TV_TRY_ASSIGN(int64_t pct, get_setting_i64(conn, commerce_id, "offline_stock_reserve_pct", 0));
    // Without a percentage the other settings don't matter, so the synchronisation time isn't even
    // read.
    if (pct <= 0) return s;
    // Capped so that a setting of 100 or more still leaves about a tenth of the stock for sale
    // offline.
    pct = std::min<int64_t>(pct, 90);
    TV_TRY_ASSIGN(const int64_t minutes_set, get_setting_i64(conn, commerce_id, "offline_stock_minutes", 30));
    // A negative delay counts as 0 minutes.
    int64_t minutes = std::max<int64_t>(minutes_set, 0);
    TV_TRY_ASSIGN(const auto last, sync::read_last_sync_at(conn, commerce_id));
    // A device with no recorded synchronisation, or with an unreadable time just below, keeps a
    // reserve of 0 and sells without this cap.
    if (!last) return s;
    auto at = parse_time(*last);
    if (!at) return s;
    // The cast drops the seconds: 29 minutes 59 seconds counts as 29 and doesn't reach a delay of
    // 30.
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::minutes>(now - *at).count();
    if (elapsed >= minutes) s.reserve_pct = pct;
    return s;
}

bool sold_on_earlier_line(const std::vector<SaleItemInput>& items, size_t line) {
    return std::any_of(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(line),
                       [&](const SaleItemInput& earlier) { return earlier.product_id == items[line].product_id; });
}

// A product's stock (0 when none is stored).
Result<double> read_product_stock(db::Connection& conn, const std::string& commerce_id, const std::string& product_id) {
    // Run on the connection that holds the transaction, so it sees the stock already lowered by
    // the sale's earlier lines.
    db::Stmt st = conn.prepare("SELECT stock FROM products WHERE id=?1 AND commerce_id=?2");
    st.bind_all(product_id, commerce_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    return (row && !st.is_null(0)) ? st.f64(0) : 0.0;
}

// `stock` is the product's stock as this transaction sees it.
Status check_line_stock(db::Connection& conn, const std::string& commerce_id, const SaleItemInput& item,
                        const ResolvedLine& line, const StockSettings& settings, bool tracked, double stock, int d,
                        double tol) {
    // The request counts sold units and the stock counts base units: 3 units of factor 6 need 18.
    const double base_qty = line.factor * item.qty;
    if (tracked) {
        if (base_qty > stock + kStockEpsilon) {
            return fail(CoreError::validation(fmt::format("Stock insuffisant pour « {} » : {} en stock, {} demandé.",
                                                          item.product_name, plain_number(stock),
                                                          plain_number(base_qty))));
        }
        // The reserve is rounded down to whole units. A stock of 25 at 20 percent keeps 5, so 20
        // can be sold; a stock of 4 keeps floor(0.8) = 0, so all of it can be sold.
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
            // A variant with a null stock has no level of its own, so only the product's stock
            // limits it. write_lines follows the same rule and leaves that null untouched.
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
    // Stands outside the tracked branch because a product without followed stock still has a cost.
    if (settings.block_below_cost && !item.product_id.empty()) {
        double cost = 0;
        db::Stmt st = conn.prepare("SELECT cost FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(item.product_id, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row && !st.is_null(0)) cost = st.f64(0);
        // The price is per sold unit and the cost per base unit. With a cost of 100 and a factor
        // of 12 the floor is 1200, so a price of 1100 is refused. A null or zero cost gives no
        // floor.
        const double unit_cost = cost * line.factor;
        if (unit_cost > 0 && unit_cost > item.unit_price + tol) {
            return fail(CoreError::validation(fmt::format("Vente à perte interdite pour « {} » : prix {} < coût {}.",
                                                          item.product_name, fixed_amount(item.unit_price, d),
                                                          fixed_amount(unit_cost, d))));
        }
    }
    return {};
}

// Absent values become an explicit null, so the field is present in the change record either way.
json opt_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// Looks up a stored sale under the key: its id to replay, a refusal for other
// content, or none for a new sale. A failed lookup fails the request.
Result<std::optional<std::string>> find_replay(db::Connection& conn, const std::string& commerce_id,
                                               const std::string& key, const std::string& hash) {
    // The key is searched within the commerce, so two commerces may use the same key without
    // meeting each other's sales.
    db::Stmt st = conn.prepare("SELECT id, request_hash FROM sales WHERE commerce_id=?1 AND idempotency_key=?2");
    st.bind_all(commerce_id, key);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    auto stored = st.opt_text(1);
    // A sale stored without a fingerprint can't be compared and is replayed on its key alone.
    if (stored && *stored != hash) {
        return fail(CoreError::validation(
            "Cette vente a déjà été enregistrée avec un contenu différent. Videz le panier et recommencez."));
    }
    return std::optional<std::string>(st.text(0));
}

// Shared by plan_sale and recheck_under_lock, so the caller reads the same refusal whether the
// drawer was closed before the plan or after it.
constexpr std::string_view kNoOpenSessionText =
    "Aucune caisse ouverte à votre nom. Ouvrez votre caisse avant d'enregistrer une vente.";

// What create_sale decided before its transaction.
struct Plan {
    // One entry per request item, in the same order; check_coherence, plan_line_rows and
    // write_lines read it by the item's index.
    std::vector<ResolvedLine> lines;
    // In minor units; totals_of and credit() turn them into currency units.
    SaleAmounts amounts;
    std::string state;
    MoneyScale money;
    // The sum of the payments made by advance, rounded to the money scale; 0 when there are none.
    double advance = 0;
    // Read once for the plan and used again under the lock, so one request follows one value of
    // the setting.
    bool require_open = true;
    std::optional<std::string> key;
    // Set exactly when the key is set, so code that has tested the key may read it without a test
    // of its own.
    std::optional<std::string> hash;
    // A sale already stored under the request's key: the answer is that sale.
    std::optional<std::string> replay_id;

    int d() const { return money.decimals; }
    double tol() const { return money.tolerance; }
    double credit() const { return money.from_minor(amounts.credit); }
};

// The amounts of the request, through the pure arithmetic.
SaleAmounts amounts_of(const CreateSaleInput& input, const MoneyScale& money) {
    std::vector<LineQuantity> lines;
    lines.reserve(input.items.size());
    for (const auto& item : input.items) lines.push_back({item.qty, item.unit_price});
    std::vector<PaymentAmount> payments;
    payments.reserve(input.payments.size());
    for (const auto& pay : input.payments) payments.push_back({pay.mode_label == kCreditLabel, pay.amount});
    return compute_sale_amounts(lines, input.discount, payments, money);
}

// The request's checks in their order, before the transaction: the replay of
// a known key, the caller's drawer, the credit permission, the amounts, the
// credit part, the lines, the payments, the customer, the advance and the
// coverage; then the state word.
Result<Plan> plan_sale(db::Connection& conn, const MemberContext& caller, const CreateSaleInput& input) {
    const std::string& commerce_id = caller.commerce_id;
    Plan plan;
    // The idempotency key (a blank key is no key).
    plan.key = idempotency_key_or_null(input.idempotency_key);
    if (plan.key) {
        plan.hash = sale_request_hash(input);
        TV_TRY_ASSIGN(plan.replay_id, find_replay(conn, commerce_id, *plan.key, *plan.hash));
        // Comes before the other checks so that a retry still gets its sale after the drawer was
        // closed or the stock ran out. The rest of the plan stays unset, so the caller must test
        // replay_id first.
        if (plan.replay_id) return plan;
    }
    // The caller's open cash session.
    TV_TRY_ASSIGN(const auto session, find_open_cash_session(conn, commerce_id, caller.account_id));
    TV_TRY_ASSIGN(plan.require_open, get_setting_bool(conn, commerce_id, "require_cash_open", true));
    if (plan.require_open && !session) return fail(CoreError::validation(std::string(kNoOpenSessionText)));
    // Selling on credit needs its own permission.
    for (const auto& pay : input.payments) {
        if (pay.mode_label == kCreditLabel) {
            // Asked once, however many credit payments there are, hence the break.
            TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::SellOnCredit));
            break;
        }
    }
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    plan.money = MoneyScale::of(d);
    // Needs the commerce's decimals, so the money scale is set just before.
    plan.amounts = amounts_of(input, plan.money);
    if (plan.amounts.credit > 0) {
        // recheck_under_lock and the credit limit read the customer without testing it again,
        // which this refusal makes possible.
        if (!input.client_id) {
            return fail(CoreError::validation(
                "Une vente à crédit nécessite un client. Sélectionnez un client ou changez le mode de paiement."));
        }
        TV_TRY(check_credit_limit(conn, commerce_id, *input.client_id, plan.credit(), plan.d(), plan.tol()));
    }
    for (const auto& item : input.items) {
        TV_TRY_ASSIGN(ResolvedLine line, resolve_line(conn, commerce_id, item, plan.money));
        plan.lines.push_back(std::move(line));
    }
    for (const auto& pay : input.payments) {
        // The negation refuses 0, negative amounts and NaN alike.
        if (!(pay.amount > 0)) return fail(CoreError::validation("Un montant de paiement doit être supérieur à 0."));
        TV_TRY(require_account_for_payment_mode(pay.mode_label, pay.treasury_account_id));
        if (pay.treasury_account_id) TV_TRY(check_payment_account(conn, commerce_id, *pay.treasury_account_id));
    }
    if (input.client_id) TV_TRY(check_sale_client(conn, commerce_id, *input.client_id));
    double advance = 0;
    for (const auto& pay : input.payments) {
        // An amount that isn't finite is left out, so it can't spoil the sum compared with the
        // customer's balance.
        if (pay.mode_label == kAdvanceLabel && std::isfinite(pay.amount)) advance += pay.amount;
    }
    plan.advance = plan.money.round(advance);
    TV_TRY(check_advance(conn, commerce_id, input.client_id, plan.advance, plan.d(), plan.tol()));
    // The credit part has to match what the other payments leave due: too little leaves the sale
    // unsettled and too much would lend more than is owed. Both are refused before anything is
    // written.
    switch (sale_coverage(plan.amounts, plan.money)) {
        case Coverage::covered:
            break;
        case Coverage::uncovered:
            return fail(CoreError::validation("Vente non soldée : la part à crédit ne couvre pas le reste dû."));
        case Coverage::credit_too_large:
            return fail(CoreError::validation("La part à crédit dépasse le reste dû."));
    }
    plan.state = sale_state_word(plan.amounts);
    return plan;
}

// What the transaction re-reads under the writer lock: every read below sees
// what is committed and nothing changes it before the commit.
struct Locked {
    // Empty when the caller has no open drawer, which gets this far only if the commerce doesn't
    // require one.
    std::optional<std::string> session;
    std::string ref;
    std::vector<FreshProduct> products;  // one per line
};

// Another request with the key may have committed since the plan (then
// `plan.replay_id` is set); the drawer, the named rows and the customer's
// balances are read again so that two sales cannot both spend one limit or one
// advance; the reference is drawn.
Result<Locked> recheck_under_lock(db::Connection& conn, const MemberContext& caller,
                                  const CreateSaleInput& input, Plan& plan) {
    const std::string& commerce_id = caller.commerce_id;
    Locked locked;
    // Two requests with the same key sent together can both find nothing while planning. The
    // second to get the lock finds the first one's sale here and answers with it.
    if (plan.key) {
        TV_TRY_ASSIGN(plan.replay_id, find_replay(conn, commerce_id, *plan.key, *plan.hash));
        // Gives back an empty Locked; create_sale looks at plan.replay_id before it uses any of
        // it.
        if (plan.replay_id) return locked;
    }
    // The drawer may have been closed, or another one opened, since the plan, and the sale must
    // carry the one open now.
    TV_TRY_ASSIGN(locked.session, find_open_cash_session(conn, commerce_id, caller.account_id));
    if (plan.require_open && !locked.session) return fail(CoreError::validation(std::string(kNoOpenSessionText)));
    TV_TRY_ASSIGN(locked.products, recheck_named_rows(conn, commerce_id, input));
    if (plan.amounts.credit > 0) {
        // The customer is present, as plan_sale refuses a credit part without one.
        TV_TRY(check_credit_limit(conn, commerce_id, *input.client_id, plan.credit(), plan.d(), plan.tol()));
    }
    TV_TRY(check_advance(conn, commerce_id, input.client_id, plan.advance, plan.d(), plan.tol()));
    // Drawn after the last check of this function, so a request refused above doesn't ask for a
    // number.
    TV_TRY_ASSIGN(locked.ref, next_document_ref(conn, "sales", "VTE", commerce_id, 1000));
    return locked;
}

// The sale's amounts in currency units, as stored and answered.
struct Totals {
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    double received = 0;
    double remaining = 0;
};

// The one conversion to currency units for the sale row, the coherence check, the change record,
// the audit line and the answer, so all of them hold the same values.
Totals totals_of(const Plan& plan) {
    const SaleAmounts& am = plan.amounts;
    const MoneyScale& m = plan.money;
    return {m.from_minor(am.subtotal), m.from_minor(am.discount), m.from_minor(am.total),
            m.from_minor(am.received), m.from_minor(am.remaining)};
}

// The ids and time of the sale being written.
struct NewSale {
    // The id and the two times are set before the lock; ref and session stay empty until
    // recheck_under_lock has given them.
    std::string id;
    std::string ref;
    std::optional<std::string> session;
    // Kept beside its text form because read_stock_settings measures the time since the last
    // synchronisation from it.
    TimePoint now_tp;
    std::string now;
};

// Written before the lines and payments, which refer to it by sale_id.
Status write_sale_row(db::Connection& conn, const MemberContext& caller, const CreateSaleInput& input,
                      const Plan& plan, const NewSale& sale, const Totals& t) {
    // Parameter 13 fills both created_at and updated_at, so a new sale starts with equal times.
    // Key and fingerprint are null together when the request has no key; otherwise find_replay
    // looks for them on the next attempt.
    return db::execute(conn,
                       "INSERT INTO sales\n"
                       " (id, commerce_id, ref, cash_session_id, client_id, seller_id, state,\n"
                       "  subtotal, discount, total, received, remaining, created_at, updated_at, idempotency_key, request_hash)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13,?14,?15)",
                       sale.id, caller.commerce_id, sale.ref, sale.session, input.client_id, caller.account_id,
                       plan.state, t.subtotal, t.discount, t.total, t.received, t.remaining, sale.now, plan.key,
                       plan.hash);
}

// The coherence check of every sale, on the values about to be written.
Status check_coherence(db::Connection& conn, const MemberContext& caller, const CreateSaleInput& input,
                       const Plan& plan, const Totals& t) {
    SaleCheck snap;
    snap.commerce_id = caller.commerce_id;
    snap.seller_id = caller.account_id;
    snap.client_id = input.client_id;
    for (size_t i = 0; i < input.items.size(); ++i) {
        const auto& item = input.items[i];
        // The line amount is the plan's rounded one, the same as will be stored in line_total, and
        // the quantity and price are the request's.
        snap.lines.push_back(
            {item.product_id, item.qty, item.unit_price, plan.money.from_minor(plan.lines[i].minor)});
    }
    for (const auto& pay : input.payments) {
        snap.payments.push_back({pay.mode_label, pay.treasury_account_id, pay.amount});
    }
    snap.subtotal = t.subtotal;
    snap.discount = t.discount;
    snap.total = t.total;
    snap.received = t.received;
    snap.remaining = t.remaining;
    // The user's mistakes were already refused with their own messages by plan_sale, so a
    // rejection here means that the plan and the check disagree, and it is reported as an internal
    // error.
    if (auto outcome = validate_sale(conn, snap); !outcome) {
        return fail(CoreError::internal("vente incohérente : " + rejection_debug(outcome.error())));
    }
    return {};
}

// A line's new rows as far as the plan decides them: ids, stored prices and
// the line's parts of the change record.
struct LineRows {
    // Item and movement ids are made ahead so that the stored row and the change record carry the
    // same ones.
    std::string item_id;
    std::string move_id;
    double unit_price = 0;
    std::optional<double> orig_price;
    double line_total = 0;
    // Moved out by plan_sale_payload, so it is spent by the time write_lines uses the other
    // fields.
    json item_json;
};

std::vector<LineRows> plan_line_rows(const CreateSaleInput& input, const Plan& plan) {
    std::vector<LineRows> out(input.items.size());
    for (size_t i = 0; i < input.items.size(); ++i) {
        const auto& item = input.items[i];
        const ResolvedLine& line = plan.lines[i];
        LineRows& r = out[i];
        r.item_id = new_prefixed_id("SIT-");
        r.move_id = new_prefixed_id("STM-");
        // Comes from the plan's minor amount and isn't worked out again from the gridded price
        // below, so the lines still agree with the subtotal.
        r.line_total = plan.money.from_minor(line.minor);
        // Prices are kept on the money grid of the schema (three decimals).
        r.unit_price = round_to_grid(item.unit_price);
        // An absent original price stays null in the row and in the record, distinct from an
        // original price of 0.
        if (item.orig_price) r.orig_price = round_to_grid(*item.orig_price);
        const sync::RowShape& items = sync::rows::sale_item();
        r.item_json = json::object();
        sync::field(r.item_json, items, "id") = r.item_id;
        sync::field(r.item_json, items, "product_id") = item.product_id;
        sync::field(r.item_json, items, "product_code") = line.code;
        sync::field(r.item_json, items, "product_name") = line.name;
        sync::field(r.item_json, items, "variant") = opt_json(item.variant);
        sync::field(r.item_json, items, "unit_name") = opt_json(item.unit_name);
        sync::field(r.item_json, items, "qty") = item.qty;
        sync::field(r.item_json, items, "unit_price") = r.unit_price;
        // The gridded value, not the request's, so the record matches the stored column.
        sync::field(r.item_json, items, "orig_price") = r.orig_price ? json(*r.orig_price) : json(nullptr);
        sync::field(r.item_json, items, "line_total") = r.line_total;
        sync::field(r.item_json, items, "unit_factor") = line.factor;
    }
    return out;
}

// The sale's change record as far as the plan decides it, lines included;
// the transaction adds the reference, the drawer, the stock movements and the
// payments.
json plan_sale_payload(const MemberContext& caller, const CreateSaleInput& input, const Plan& plan,
                       const NewSale& sale, const Totals& t, std::vector<LineRows>& line_rows) {
    json items = json::array();
    // Only the JSON is taken; the ids, prices and line totals stay in line_rows for write_lines,
    // which is why the vector isn't const.
    for (auto& rows : line_rows) items.push_back(std::move(rows.item_json));
    const sync::RowShape& row = sync::rows::sale();
    json payload = json::object();
    // The fields left open here (ref, cash_session_id, stock_movements, payments) are filled by
    // capture_sale, since they aren't known before the lock.
    sync::field(payload, row, "id") = sale.id;
    sync::field(payload, row, "client_id") = opt_json(input.client_id);
    sync::field(payload, row, "seller_id") = caller.account_id;
    sync::field(payload, row, "state") = plan.state;
    sync::field(payload, row, "subtotal") = t.subtotal;
    sync::field(payload, row, "discount") = t.discount;
    sync::field(payload, row, "total") = t.total;
    sync::field(payload, row, "received") = t.received;
    sync::field(payload, row, "remaining") = t.remaining;
    sync::field(payload, row, "created_at") = sale.now;
    sync::field(payload, row, "items") = std::move(items);
    return payload;
}

// The lines, with their stock checks and the stock they take; `products` is
// each line's product as read under the lock. Gives the stock movements of
// the change record.
Result<json> write_lines(db::Connection& conn, const std::string& commerce_id, const CreateSaleInput& input,
                         const Plan& plan, const NewSale& sale, const StockSettings& stock_settings,
                         const std::vector<FreshProduct>& products, std::vector<LineRows>& line_rows) {
    json stock_moves = json::array();
    for (size_t i = 0; i < input.items.size(); ++i) {
        const auto& item = input.items[i];
        const ResolvedLine& line = plan.lines[i];
        const bool tracked = products[i].tracked;
        double stock = products[i].stock;
        // An earlier line of this sale has lowered this product's stock since it was read.
        if (tracked && sold_on_earlier_line(input.items, i)) {
            // With 10 in stock and two lines of 6 and 5 for one product, the value read under the
            // lock is still 10 for the second line. This read gives 4, so the 5 is refused.
            TV_TRY_ASSIGN(stock, read_product_stock(conn, commerce_id, item.product_id));
        }
        // Comes before this line's own update, so the line is measured against the stock it finds.
        // A refusal returns before the commit in create_sale.
        TV_TRY(check_line_stock(conn, commerce_id, item, line, stock_settings, tracked, stock, plan.d(), plan.tol()));
        LineRows& rows = line_rows[i];
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_items\n"
                           " (id, sale_id, product_id, product_code, product_name, variant,\n"
                           "  unit_name, qty, unit_price, orig_price, line_total, unit_factor)\n"
                           " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                           rows.item_id, sale.id, item.product_id, line.code, line.name, item.variant, item.unit_name,
                           item.qty, rows.unit_price, rows.orig_price, rows.line_total, line.factor));
        // An unfollowed product is sold and recorded, but changes no level and gives no stock
        // movement.
        if (!tracked) continue;
        const double base_qty = line.factor * item.qty;
        // Subtracts within the statement, so the level is lowered from what the database holds at
        // that moment and not from a value kept in memory.
        TV_TRY(db::execute(conn, "UPDATE products SET stock = stock - ?2\n WHERE id = ?1 AND commerce_id = ?3",
                           item.product_id, base_qty, commerce_id));
        // The quantity comes off both levels: the product's stock covers its variants, and the
        // variant's own level falls by the same base quantity. A null level stays null.
        if (item.variant) {
            TV_TRY(db::execute(conn,
                               "UPDATE product_variants SET stock = stock - ?3\n"
                               " WHERE product_id = ?1 AND value = ?2 AND stock IS NOT NULL",
                               item.product_id, *item.variant, base_qty));
        }
        // Written once the levels have moved: a count dated after the sale
        // sets them back on it.
        TV_TRY_ASSIGN(json move, sync::write_stock_movement(conn, commerce_id,
                                                            {.id = rows.move_id,
                                                             .product_id = item.product_id,
                                                             .variant = item.variant,
                                                             .qty_delta = -base_qty,
                                                             .kind = "sale"},
                                                            sale.ref, sale.now));
        // Kept in line order for the change record; lines without followed stock have no entry, so
        // its indexes don't match the items.
        stock_moves.push_back(std::move(move));
    }
    return stock_moves;
}

// Puts a payment's money into a treasury account.
Status deposit(db::Connection& conn, const MemberContext& caller, const std::string& account_id, double amount,
               const NewSale& sale) {
    // Needs the reference drawn under the lock, so deposits can't be prepared with the plan.
    const std::string label = "Vente " + sale.ref;
    return ledger::post_to_account(conn, caller.commerce_id,
                                   {.account_id = account_id,
                                    .amount = amount,
                                    .kind = "sale",
                                    .root = sync::MovementRoot{"sale", sale.id},
                                    .label = label,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   sale.now);
}

// Where one payment's money goes: the customer's advance pays it down; an
// account takes it; cash goes into the caller's drawer, or without one into
// the commerce's first active cash account.
Status route_payment_money(db::Connection& conn, const MemberContext& caller, const CreateSaleInput& input,
                           const SalePaymentInput& pay, double recorded, const NewSale& sale,
                           const std::string& detail) {
    const std::string& commerce_id = caller.commerce_id;
    // Credit brings in no money now; write_customer_credit records the debt instead.
    if (pay.mode_label == kCreditLabel) return {};
    // Tested before the account and the drawer: money paid in advance was received earlier, and
    // counting it again as a deposit would double it.
    if (pay.mode_label == kAdvanceLabel) {
        // plan_sale already refuses an advance without a customer; the test guards the read of
        // client_id below.
        if (!input.client_id) return {};
        return ledger::post_to_advance(conn, commerce_id,
                                       {.id = new_prefixed_id("ADV-"),
                                        .client_id = *input.client_id,
                                        .amount = -recorded,
                                        .kind = "vente",
                                        .ref_id = sale.id},
                                       sale.now);
    }
    // A named account wins over the open drawer, so such a payment leaves the drawer's cash
    // unchanged.
    if (pay.treasury_account_id) return deposit(conn, caller, *pay.treasury_account_id, recorded, sale);
    if (sale.session) {
        return ledger::post_to_drawer(conn, commerce_id,
                                      {.id = new_prefixed_id("CMV-"),
                                       .session_id = *sale.session,
                                       .ref = sale.ref,
                                       .type = "Vente",
                                       .detail = detail,
                                       .mode_label = "Comptant",
                                       .amount = recorded,
                                       .seller_id = caller.account_id,
                                       .root_type = "sale",
                                       .root_id = sale.id},
                                      sale.now);
    }
    // Reached only by a payment with no account on a sale with no drawer, which needs the
    // require_cash_open setting to be off.
    TV_TRY_ASSIGN(const auto account, find_cash_treasury_account(conn, commerce_id));
    // Refuses the whole sale, since the payment would otherwise be stored with no account or
    // drawer holding its money.
    if (!account) {
        return fail(CoreError::validation(
            "Aucun compte « Espèces » actif pour tracer cet encaissement comptant : ouvrez une caisse ou "
            "créez un compte espèces."));
    }
    return deposit(conn, caller, *account, recorded, sale);
}

// What the payments give to the change record and the answer.
struct WrittenPayments {
    json rows = json::array();
    std::string labels;
};

// The payment rows with the amounts they record, each routed to where its
// money goes.
Result<WrittenPayments> route_payments(db::Connection& conn, const MemberContext& caller,
                                       const CreateSaleInput& input, const Plan& plan, const NewSale& sale,
                                       double total) {
    // Built in payment order, so recorded[i] below belongs to input.payments[i].
    std::vector<PaymentAmount> amounts;
    amounts.reserve(input.payments.size());
    for (const auto& pay : input.payments) amounts.push_back({pay.mode_label == kCreditLabel, pay.amount});
    const std::vector<std::optional<double>> recorded = recorded_payments(amounts, total, plan.money);
    // Reads the first item without a test, which relies on create_sale refusing an empty ticket.
    // The number is the count of lines, not a quantity: a ticket of three lines starting with
    // "Savon" gives "Savon ×3".
    const std::string detail = input.items.front().product_name + " ×" + std::to_string(input.items.size());
    WrittenPayments out;
    for (size_t i = 0; i < input.payments.size(); ++i) {
        const auto& pay = input.payments[i];
        // A payment with no recorded amount leaves no row, no label and no money movement.
        if (!recorded[i]) continue;
        const std::string pay_id = new_prefixed_id("PAY-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO sale_payments (id, sale_id, treasury_account_id, mode_label, amount)\n"
                           " VALUES (?1,?2,?3,?4,?5)",
                           pay_id, sale.id, pay.treasury_account_id, pay.mode_label, *recorded[i]));
        // The same separator as the GROUP_CONCAT in read_sale, so a new sale and one read back
        // list their payment modes in the same form.
        if (!out.labels.empty()) out.labels += ", ";
        out.labels += pay.mode_label;
        const sync::RowShape& payment = sync::rows::sale_payment();
        json& row = out.rows.emplace_back(json::object());
        sync::field(row, payment, "id") = pay_id;
        sync::field(row, payment, "treasury_account_id") = opt_json(pay.treasury_account_id);
        sync::field(row, payment, "mode_label") = pay.mode_label;
        sync::field(row, payment, "amount") = *recorded[i];
        // Moves the recorded amount and not the one in the request, so the accounts agree with
        // sale_payments.
        TV_TRY(route_payment_money(conn, caller, input, pay, *recorded[i], sale, detail));
    }
    return out;
}

// The customer credit of a sale with a credit part, and its change record.
Status write_customer_credit(db::Connection& conn, const std::string& commerce_id,
                             const CreateSaleInput& input, const Plan& plan, const NewSale& sale) {
    // The customer is tested along with the credit because client_id is read below.
    if (!(plan.amounts.credit > 0 && input.client_id)) return {};
    const std::string credit_id = new_prefixed_id("CRD-");
    std::optional<std::string_view> due;
    // A view into the request's own text, valid because the input outlives the call.
    if (input.due_date) due = *input.due_date;
    return open_balance(conn, kCustomerCreditBalance,
                        {.id = credit_id,
                         .commerce_id = commerce_id,
                         .party_id = *input.client_id,
                         .document_id = sale.id,
                         .initial = plan.credit(),
                         .due_date = due,
                         .now = sale.now});
}

// One change record for the whole sale: the plan's part made before the lock,
// completed with what the transaction wrote.
Status capture_sale(db::Connection& conn, const MemberContext& caller, const NewSale& sale, json payload,
                    json stock_moves, WrittenPayments& payments) {
    // Runs inside the transaction, so the change record is committed together with the rows it
    // describes.
    const sync::RowShape& row = sync::rows::sale();
    sync::field(payload, row, "ref") = sale.ref;
    sync::field(payload, row, "cash_session_id") = opt_json(sale.session);
    sync::field(payload, row, "stock_movements") = std::move(stock_moves);
    // Takes the rows out of payments but leaves its labels, which create_sale still needs for the
    // answer.
    sync::field(payload, row, "payments") = std::move(payments.rows);
    TV_TRY_ASSIGN(const std::string device, sync::get_device_id(conn));
    return sync::append_payload(conn, caller.commerce_id, "sale", sale.id, "insert", payload, device, sale.now);
}

// The answer from the values written, after the commit.
SaleOutput answer_sale(db::Connection& conn, const MemberContext& caller,
                                const CreateSaleInput& input, const Plan& plan, const NewSale& sale,
                                const Totals& t, std::string labels) {
    SaleOutput out;
    out.id = sale.id;
    out.ref = sale.ref;
    out.client_id = input.client_id;
    if (input.client_id) {
        auto name = db::query_text(conn, "SELECT name FROM clients WHERE id=?1", *input.client_id);
        // A failed lookup leaves the name empty and gives no error: the sale is already committed,
        // and an error now would make the caller believe it had failed.
        if (name && name->has_value()) out.client_name = **name;
    }
    out.seller_id = caller.account_id;
    {
        auto name = db::query_text(conn, "SELECT name FROM accounts WHERE id=?1", caller.account_id);
        // Falls back to the name in the caller's context when the account can't be read.
        out.seller_name = (name && name->has_value()) ? **name : caller.account_name;
    }
    out.state = plan.state;
    out.subtotal = t.subtotal;
    out.discount = t.discount;
    out.total = t.total;
    out.received = t.received;
    out.remaining = t.remaining;
    out.created_at = sale.now;
    out.payment_labels = std::move(labels);
    // A sale just made has no returns yet, so nothing is read for it.
    out.returned_total = 0;
    return out;
}

}  // namespace

// Fingerprint of what the request asks for, stored with the sale and compared by find_replay.
// Order, separators and decimals are all part of the stored form, so a change to any of them would
// make an honest retry look like other content.
std::string sale_request_hash(const CreateSaleInput& input) {
    // Built by appends only (GCC 12 warns falsely on "|" + std::string).
    std::string text = input.client_id.value_or("");
    // Empty values still add their separator, so each field keeps its place. A request without
    // customer, discount or due date, with 2 of P1 at 1500 and 3000 paid by M, reads
    // "|0.00||P1:2.000:1500.00:1.000:|M:3000.00:".
    auto field = [&text](char sep, std::string_view value) {
        text += sep;
        text += value;
    };
    field('|', hash_number(input.discount, 2));
    field('|', input.due_date.value_or(""));
    for (const auto& item : input.items) {
        field('|', item.product_id);
        field(':', hash_number(item.qty, 3));
        field(':', hash_number(item.unit_price, 2));
        // The request's own factor counts here although the sale uses the catalogue's: the text
        // describes what was sent.
        field(':', hash_number(item.unit_factor, 3));
        field(':', item.variant.value_or(""));
    }
    for (const auto& pay : input.payments) {
        field('|', pay.mode_label);
        field(':', hash_number(pay.amount, 2));
        field(':', pay.treasury_account_id.value_or(""));
    }
    // 64-bit FNV-1a: each byte is mixed in by xor and then multiplied, with the unsigned product
    // wrapping modulo 2^64. The order of the two steps matters, as swapping them gives other
    // values than those stored.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Padded with zeros to 16 hexadecimal digits, so the text has one length for every value.
    return fmt::format("{:016x}", h);
}

// Works out the state to show from the stored word and the credit as it stands now, so later
// repayments show without a change to the sale's state.
std::string label_sale_state(std::string_view stored_state, double received, double credit_remaining,
                             double credit_paid, bool has_credit, double tolerance) {
    // Cancellation and returns win over the balance: a cancelled sale stays cancelled even when
    // its credit is settled.
    if (stored_state == "Annulée" || stored_state == "Retournée" || stored_state == "Retour partiel") {
        return std::string(stored_state);
    }
    if (!has_credit) return "Payée";
    // Tested before the partial case, since a fully repaid credit also has a paid amount above the
    // tolerance.
    if (credit_remaining <= tolerance) return "Remboursée";
    // Money taken at the sale counts as much as a later repayment. With 300 remaining, 200
    // received gives "Partiel"; nothing received and nothing repaid falls through to "Crédit".
    if (credit_paid > tolerance || received > tolerance) return "Partiel";
    return "Crédit";
}

// Reads the sale by its id alone and relabels its state. create_sale uses it for replays, where
// the id comes from a search within the caller's commerce.
Result<SaleOutput> read_sale(db::Connection& conn, std::string_view sale_id) {
    int d = 0;
    {
        // Read first because the tolerance for the state depends on the currency's decimals. An
        // unknown sale finds no currency and goes on to the not-found answer below.
        TV_TRY_ASSIGN(auto cur, db::query_text(conn,
                                  "SELECT c.currency FROM sales s JOIN commerces c ON c.id = s.commerce_id WHERE s.id = ?1",
                                  sale_id));
        if (cur) d = currency_decimals(*cur);
    }
    const double tol = MoneyScale::of(d).tolerance;
    // Payments and returns are gathered by subqueries; joined directly, several of them would
    // multiply the sale's row. The left joins keep a sale that has no customer or no credit.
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
    // Column 15 tells whether a credit exists, which a remaining amount of 0 alone can't: it is
    // the difference between "Payée" and "Remboursée".
    out.state = label_sale_state(st.text(6), out.received, st.f64(16), st.f64(17), st.i64(15) != 0, tol);
    return out;
}

// Runs the plan, the lock and the writes in that order; an error at any step returns before the
// commit. converted_quote_id changes only the audit line, and the link on the quote itself is left
// to the caller.
Result<SaleOutput> create_sale(db::Connection& conn, const MemberContext& caller,
                                        const CreateSaleInput& input,
                                        const std::optional<std::string>& converted_quote_id) {
    const std::string& commerce_id = caller.commerce_id;
    // Also a precondition for route_payments, which reads the first item.
    if (input.items.empty()) return fail(CoreError::validation("Le ticket est vide."));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::CreateSale));
    TV_TRY(ensure_commerce_not_deleted(conn, commerce_id));
    TV_TRY_ASSIGN(Plan plan, plan_sale(conn, caller, input));
    // Skips the coherence check and the transaction: the sale exists and its present state is the
    // answer.
    if (plan.replay_id) return read_sale(conn, *plan.replay_id);

    const Totals t = totals_of(plan);
    // The coherence check runs on the plan's values before the transaction:
    // the products, accounts and customer it reads are read again under the
    // lock below.
    TV_TRY(check_coherence(conn, caller, input, plan, t));

    NewSale sale;
    sale.id = new_prefixed_id("SAL-");
    // Taken once, so the sale, its movements, its credit and its change record all bear the same
    // time.
    sale.now_tp = now_utc();
    sale.now = format_rfc3339(sale.now_tp);
    // What the rows and the change record take from the plan alone is made
    // before the lock; the writer lock is held only for reads and writes.
    std::vector<LineRows> line_rows = plan_line_rows(input, plan);
    json payload = plan_sale_payload(caller, input, plan, sale, t, line_rows);
    // The stock settings are the shop's choices, not its stock: read before
    // the lock.
    TV_TRY_ASSIGN(const StockSettings stock_settings, read_stock_settings(conn, commerce_id, sale.now_tp));
    // From here to the commit, what recheck_under_lock reads stays true for the writes that
    // follow.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(Locked locked, recheck_under_lock(conn, caller, input, plan));
    if (plan.replay_id) {
        // Nothing has been written yet; the transaction is ended before the stored sale is read
        // for the answer.
        txn.rollback();
        return read_sale(conn, *plan.replay_id);
    }
    // Must come before the writes below, which put the drawer and the reference into the row, the
    // movements and the labels.
    sale.session = std::move(locked.session);
    sale.ref = std::move(locked.ref);

    TV_TRY(write_sale_row(conn, caller, input, plan, sale, t));
    TV_TRY_ASSIGN(json stock_moves, write_lines(conn, commerce_id, input, plan, sale, stock_settings,
                                                locked.products, line_rows));
    TV_TRY_ASSIGN(WrittenPayments payments, route_payments(conn, caller, input, plan, sale, t.total));
    TV_TRY(write_customer_credit(conn, commerce_id, input, plan, sale));
    // Comes after the lines and payments because it needs the movements and payment rows they give
    // back.
    TV_TRY(capture_sale(conn, caller, sale, std::move(payload), std::move(stock_moves), payments));
    // A conversion is logged once, under the quote's id and with the new sale's reference, instead
    // of as an ordinary sale.
    if (converted_quote_id) {
        TV_TRY(write_audit_line(conn, caller, "quote_convert", "Devis converti en vente " + sale.ref,
                                *converted_quote_id, t.total));
    } else {
        TV_TRY(write_audit_line(conn, caller, "sale", "Vente " + sale.ref, sale.id, t.total));
    }
    TV_TRY(txn.commit());
    // Built from the values in hand; only the two names are looked up, and neither lookup can fail
    // the request.
    return answer_sale(conn, caller, input, plan, sale, t, std::move(payments.labels));
}

}  // namespace tarveno::sales

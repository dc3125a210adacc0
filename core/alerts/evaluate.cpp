/*
 * Turns a commerce's stored alert rules into the list of alerts that hold right now.
 * evaluate_alerts reads the rules into a map, gathers the shared values in a Frame, then walks
 * kDefaultRules and lets run_block pick the block for each active type. A block queries the
 * business tables and appends its alerts to the one vector behind Frame::out, so the result
 * follows the order of kDefaultRules. The first block that returns an error ends the evaluation,
 * and the alerts gathered so far are dropped. The SQL written here only reads.
 */
#include "core/alerts/evaluate.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include "core/alerts/rules.hpp"
#include "core/base/dates.hpp"
#include "core/commerce/periods.hpp"
#include "core/reports/rows.hpp"
#include "core/reports/windows.hpp"

namespace tarveno::alerts {

namespace {

using reports::each_row;
using reports::integer_col;
using reports::number_col;
using reports::text_col;

// One row of alert_rules. The severity is the rule's normal level, which some blocks raise to
// "Critique"; trigger_config is read by the stock block alone.
struct RuleSettings {
    std::string severity;
    std::optional<std::string> trigger_config;
    bool active = false;
};

// What every block shares: the connection, the commerce and the values
// computed once per evaluation.
struct Frame {
    // The connection, the commerce id and the output list are references into evaluate_alerts and
    // its arguments, so a Frame must not outlive that call.
    db::Connection& conn;
    const std::string& commerce;
    std::string currency;
    int64_t offset = 0;
    std::string today;
    std::string soon;
    // Read once, so the blocks that look back some hours all measure from the same instant.
    TimePoint now;
    std::vector<Alert>& out;

    // Decimals are cut, not rounded: 1999.9 with the currency GNF gives "1999 GNF".
    std::string money(double v) const { return whole_number(v) + " " + currency; }
    // A time `hours` before now, written as the stored times are.
    std::string hours_ago(int64_t hours) const {
        // The fraction of a second is dropped before writing. Several queries compare this text
        // directly with a stored time, so its form has to sort correctly against the stored ones.
        return format_rfc3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(hours));
    }
};

// Keeps the date part of a stored time: "2025-06-01T10:00:00+00:00" gives "2025-06-01". A text of
// ten bytes or fewer comes back as it is.
std::string date_of(const std::string& text) {
    return text.size() <= 10 ? text : text.substr(0, 10);
}

// A threshold from the rule's configuration applies to all tracked products and replaces their own
// minimum. Without one, each product is held against its stock_min, and a product whose minimum is
// 0 gives no alert even when its stock is 0.
Status stock_block(Frame& f, const RuleSettings& rule) {
    auto threshold = stock_threshold(rule.trigger_config);
    struct Row {
        std::string id, name;
        double stock, limit;
    };
    std::vector<Row> rows;
    auto each = [&](const db::Stmt& st) {
        auto id = text_col(st, 0);
        auto name = text_col(st, 1);
        auto stock = number_col(st, 2);
        auto limit = number_col(st, 3);
        // A row with an empty value is left out rather than failing the evaluation; the other
        // blocks treat their rows the same way.
        if (id && name && stock && limit) rows.push_back({*id, *name, *stock, *limit});
    };
    if (threshold) {
        // The threshold is also selected as the fourth column, so both queries have the same shape
        // and share one row reader.
        TV_TRY(each_row(f.conn,
                        "SELECT id, name, stock, ?2 FROM products WHERE commerce_id=?1 AND active=1 AND "
                        "COALESCE(suivi_stock,1)=1 AND stock<=?2",
                        each, f.commerce, *threshold));
    } else {
        TV_TRY(
            each_row(f.conn,
                     "SELECT id, name, stock, stock_min FROM products WHERE commerce_id=?1 AND active=1 AND "
                     "COALESCE(suivi_stock,1)=1 AND stock_min>0 AND stock<=stock_min",
                     each, f.commerce));
    }
    for (const Row& r : rows) {
        // With a limit of 5, a stock of 3 is "sous le seuil" at the rule's severity, while 0 or -2
        // is "en rupture" and "Critique" whatever the rule says.
        bool out_of_stock = r.stock <= 0;
        // The key is a fixed prefix and the row's id, so the same product gets the same key at
        // each evaluation. The other per-row blocks build theirs likewise.
        f.out.push_back(
            {"AL-STK-" + r.id, r.name + (out_of_stock ? " en rupture" : " sous le seuil"),
             "Stock actuel : " + whole_number(r.stock) + " / seuil " + whole_number(r.limit) + ".",
             "Lancer un réassort auprès du fournisseur.", out_of_stock ? "Critique" : rule.severity,
             "Stock"});
    }
    return {};
}

// Credits and debts with a due date: overdue (before today) or due soon
// (today to soon, both included).
struct DueBlock {
    // Must select the id, the name, the remaining amount and the due date in that order, with ?1
    // as the commerce and ?2 as today; a query marked due_soon also takes ?3.
    std::string_view sql;
    // Chooses both the wording and the number of bound values, so it has to agree with the SQL
    // beside it.
    bool due_soon;
    std::string_view key_prefix;
    std::string_view title_prefix;
    std::string_view remaining_label;
    std::string_view recommendation;
    std::string_view category;
};

Status due_block(Frame& f, const RuleSettings& rule, const DueBlock& b) {
    auto each = [&](const db::Stmt& st) {
        auto id = text_col(st, 0);
        auto name = text_col(st, 1);
        auto remaining = number_col(st, 2);
        auto due = text_col(st, 3);
        if (!id || !name || !remaining || !due) return;
        // The stored due date may carry a time; only its day is shown, as the queries also compare
        // by day through date().
        std::string due_text = date_of(*due);
        std::string detail =
            b.due_soon ? "Échéance le " + due_text + ". " : "Échéance dépassée (" + due_text + "). ";
        detail += std::string(b.remaining_label) + " : " + f.money(*remaining) + ".";
        f.out.push_back({std::string(b.key_prefix) + *id, std::string(b.title_prefix) + *name, detail,
                         std::string(b.recommendation), rule.severity, std::string(b.category)});
    };
    // The overdue queries have no ?3, and SQLite refuses a value bound to a parameter that the
    // statement does not have, hence the two calls.
    if (b.due_soon) return each_row(f.conn, b.sql, each, f.commerce, f.today, f.soon);
    return each_row(f.conn, b.sql, each, f.commerce, f.today);
}

// Adds up each client's unsettled credits and warns from 80% of the limit. For a limit of 100000,
// a due of 80000 is "bientôt atteint" at the rule's severity, and 100000 is already "dépassé" and
// "Critique". A limit of 0 means the client is not checked, and the inner join leaves out clients
// with no open credit.
Status credit_limit_block(Frame& f, const RuleSettings& rule) {
    return each_row(
        f.conn,
        "SELECT c.id, c.name, c.credit_limit, COALESCE(SUM(cc.remaining),0) AS due FROM clients c JOIN "
        "customer_credits cc ON cc.commerce_id = c.commerce_id AND cc.client_id = c.id AND "
        "cc.status!='Soldé' AND "
        "cc.remaining>0 WHERE "
        "c.commerce_id=?1 AND c.credit_limit>0 GROUP BY c.id HAVING due >= 0.8 * c.credit_limit",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto name = text_col(st, 1);
            auto limit = number_col(st, 2);
            auto due = number_col(st, 3);
            if (!id || !name || !limit || !due) return;
            bool reached = *due >= *limit;
            f.out.push_back(
                {"AL-CLIM-" + *id,
                 (reached ? "Plafond de crédit dépassé — " : "Plafond de crédit bientôt atteint — ") + *name,
                 "Dû : " + f.money(*due) + " / plafond " + f.money(*limit) + ".",
                 "Éviter de nouvelles ventes à crédit pour ce client.", reached ? "Critique" : rule.severity,
                 "Crédit client"});
        },
        f.commerce);
}

// Open for more than 12 hours: the opening instant is compared with the
// instant 12 hours ago, whatever the text form of the stored time.
Status cash_session_block(Frame& f, const RuleSettings& rule) {
    // julianday() gives NULL for a time it cannot read, and a comparison with NULL is not true, so
    // such a session raises no alert.
    return each_row(
        f.conn,
        "SELECT id, ref FROM cash_sessions WHERE commerce_id=?1 AND status='open' AND julianday(opened_at) "
        "<= "
        "julianday(?2)",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto ref = text_col(st, 1);
            if (!id || !ref) return;
            f.out.push_back({"AL-CSH-" + *id, "Caisse " + *ref + " ouverte depuis longtemps",
                             "La session est ouverte depuis plus de 12 heures sans clôture.",
                             "Procéder à un comptage et une clôture.", rule.severity, "Caisse"});
        },
        f.commerce, f.hours_ago(12));
}

// No open session. A count that cannot be read is the evaluation's error: a
// failing database is no evidence that the drawer is closed.
Status cash_closed_block(Frame& f, const RuleSettings& rule) {
    TV_TRY_ASSIGN(const int64_t count, reports::count_of(
        f.conn, "SELECT COUNT(*) FROM cash_sessions WHERE commerce_id=?1 AND status='open'", f.commerce));
    if (count != 0) return {};
    // The alert concerns the commerce and not a row, so its key is fixed and it appears at most
    // once per evaluation.
    f.out.push_back({"AL-NOCASH", "Aucune caisse ouverte",
                     "Aucune session de caisse n'est ouverte actuellement.",
                     "Ouvrir une caisse pour enregistrer les ventes en espèces.", rule.severity, "Caisse"});
    return {};
}

// Looks at sessions closed in the last 7 days. The limits of 5000 and 20000 are plain amounts,
// applied alike whatever the commerce's currency.
Status cash_gap_block(Frame& f, const RuleSettings& rule) {
    return each_row(
        f.conn,
        "SELECT id, ref, gap FROM cash_sessions WHERE commerce_id=?1 AND status='closed' AND gap IS NOT NULL "
        "AND "
        "ABS(gap) >= 5000 AND closed_at >= ?2",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto ref = text_col(st, 1);
            auto gap = number_col(st, 2);
            if (!id || !ref || !gap) return;
            // The amount is shown without its sign, which the word after it carries: a gap of
            // -6000 reads as 6000 "manquant" at the rule's severity, and one of 20000 or more
            // either way is "Critique".
            double size = std::fabs(*gap);
            f.out.push_back({"AL-GAP-" + *id, "Écart de caisse — " + *ref,
                             "Écart de " + f.money(size) + " (" + (*gap < 0 ? "manquant" : "excédent") +
                                 ") constaté à la clôture.",
                             "Vérifier le comptage et les mouvements de la session.",
                             size >= 20000 ? "Critique" : rule.severity, "Caisse"});
        },
        f.commerce, f.hours_ago(7 * 24));
}

// A cost of 0 is not compared, and a price equal to the cost raises nothing. As amounts are cut to
// whole numbers, a price of 99.5 under a cost of 99.9 is reported with 99 on both sides.
Status loss_sale_block(Frame& f, const RuleSettings& rule) {
    return each_row(
        f.conn,
        "SELECT id, name, price, cost FROM products WHERE commerce_id=?1 AND active=1 AND cost>0 AND price < "
        "cost",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto name = text_col(st, 1);
            auto price = number_col(st, 2);
            auto cost = number_col(st, 3);
            if (!id || !name || !price || !cost) return;
            f.out.push_back(
                {"AL-LOSS-" + *id, "Vente à perte — " + *name,
                 "Prix de vente " + f.money(*price) + " inférieur au coût " + f.money(*cost) + ".",
                 "Corriger le prix de vente ou le coût d'achat.", rule.severity, "Marge"});
        },
        f.commerce);
}

// Products in stock, older than 30 days, with no sale (not cancelled) in the
// last 30 days. The recent sales are read once through the date index rather
// than probed per product.
Status dormant_stock_block(Frame& f, const RuleSettings& rule) {
    // The IS NOT NULL in the subquery is essential: with a single NULL in its result, NOT IN is
    // true for no product, and the block would fall silent.
    return each_row(
        f.conn,
        "SELECT p.id, p.name, p.stock FROM products p WHERE p.commerce_id=?1 AND p.active=1 AND p.stock>0 "
        "AND "
        "julianday(p.created_at) <= julianday(?2) AND p.id NOT IN (SELECT si.product_id FROM sales s JOIN "
        "sale_items si ON si.sale_id = s.id WHERE s.commerce_id=?1 AND s.state!='Annulée' AND s.created_at "
        ">= ?2 "
        "AND si.product_id IS NOT NULL)",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto name = text_col(st, 1);
            auto stock = number_col(st, 2);
            if (!id || !name || !stock) return;
            f.out.push_back({"AL-DORM-" + *id, "Stock dormant — " + *name,
                             "Aucune vente depuis 30 jours — " + whole_number(*stock) + " en stock.",
                             "Envisager une promotion ou arrêter le réassort.", rule.severity, "Stock"});
        },
        f.commerce, f.hours_ago(30 * 24));
}

// Only active accounts marked for payment count, and a balance of exactly 0 is already reported as
// empty.
Status low_balance_block(Frame& f, const RuleSettings& rule) {
    return each_row(
        f.conn,
        "SELECT id, title, balance FROM treasury_accounts WHERE commerce_id=?1 AND active=1 AND as_payment=1 "
        "AND "
        "balance<=0",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto title = text_col(st, 1);
            auto balance = number_col(st, 2);
            if (!id || !title || !balance) return;
            f.out.push_back({"AL-BAL-" + *id, "Compte à sec — " + *title,
                             "Solde " + f.money(*balance) + " — ce compte de paiement est vide.",
                             "Approvisionner le compte avant de l'utiliser pour payer.", rule.severity,
                             "Trésorerie"});
        },
        f.commerce);
}

// Variances are summed without their sign so that shortages and surpluses do not cancel out:
// counts of -3 and +2 give 2 "écarts" and 5 units. Counts with no variance are dropped in the
// join, so a session that matches everywhere gives no row.
Status inventory_variance_block(Frame& f, const RuleSettings& rule) {
    return each_row(
        f.conn,
        "SELECT s.id, s.title, COUNT(c.id), COALESCE(SUM(ABS(c.variance)),0) FROM inventory_sessions s JOIN "
        "inventory_counts c ON c.session_id = s.id AND c.variance IS NOT NULL AND c.variance <> 0 WHERE "
        "s.commerce_id=?1 AND s.status!='open' AND s.closed_at >= ?2 GROUP BY s.id HAVING COUNT(c.id) > 0",
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto title = text_col(st, 1);
            auto count = integer_col(st, 2);
            auto units = number_col(st, 3);
            if (!id || !title || !count || !units) return;
            f.out.push_back({"AL-INV-" + *id, "Écarts d'inventaire — " + *title,
                             std::to_string(*count) + " écart(s) détecté(s), " + whole_number(*units) +
                                 " unités au total.",
                             "Vérifier la démarque et corriger les stocks.", rule.severity, "Inventaire"});
        },
        f.commerce, f.hours_ago(7 * 24));
}

// Compares the month's net sales with an even daily pace towards the goal, and warns when they
// fall below 70% of that pace.
Status month_goal_block(Frame& f, const RuleSettings& rule) {
    TV_TRY_ASSIGN(const double goal, reports::load_month_goals(f.conn, f.commerce, current_month_local(f.offset)));
    auto [day, length] = current_month_number(f.offset);
    // The first five days are skipped, as too little of the month has passed to judge. Written as
    // a negation, the goal test also stops on NaN, and the length test protects the division
    // below.
    if (!(goal > 0) || day < 6 || length == 0) return {};
    // The end of the month is excluded in both sums, so a sale at the first instant of the next
    // month is not counted twice across months.
    TimeBounds month = period_bounds("month", f.offset);
    TV_TRY_ASSIGN(const double sales, reports::sum_of(f.conn,
                                        "SELECT COALESCE(SUM(total),0) FROM sales WHERE commerce_id=?1 AND "
                                        "state!='Annulée' AND created_at >= ?2 AND created_at < ?3",
                                        f.commerce, month.first, month.second));
    // Refunds count in the month of the return, even for a sale made earlier. In SQLite, CROSS
    // JOIN fixes the join order: returns are read first, then the sale of each.
    TV_TRY_ASSIGN(const double refunds, reports::sum_of(
        f.conn,
        "SELECT COALESCE(SUM(sr.refund_amount),0) FROM sale_returns sr CROSS JOIN sales s "
        "ON s.id = sr.sale_id WHERE s.commerce_id=?1 AND sr.created_at >= ?2 AND "
        "sr.created_at < ?3",
        f.commerce, month.first, month.second));
    // Refunds on earlier sales can exceed this month's sales; the floor at 0 keeps a negative
    // turnover out of the message.
    double net = std::max(sales - refunds, 0.0);
    // With a goal of 3000000 on day 10 of 30, the expected amount is 1000000 and the alert needs a
    // net below 700000. The message shows the full 1000000.
    double expected = static_cast<double>(day) * goal / static_cast<double>(length);
    if (!(0.7 * expected > net)) return {};
    f.out.push_back({"AL-GOAL", "Objectif mensuel en retard",
                     "CA du mois " + f.money(net) + ", sous la cadence attendue (≈ " + f.money(expected) +
                         ") pour l'objectif " + f.money(goal) + ".",
                     "Intensifier les ventes ou ajuster l'objectif.", rule.severity, "Ventes"});
    return {};
}

// The comparison is strict, so a credit due today is not yet overdue. A due date that date()
// cannot read gives NULL and is left out.
const DueBlock kCustomerCredit{
    "SELECT cc.id, c.name, cc.remaining, cc.due_date FROM customer_credits cc JOIN clients c ON c.id = "
    "cc.client_id WHERE cc.commerce_id=?1 AND cc.status!='Soldé' AND cc.remaining>0 AND cc.due_date IS NOT "
    "NULL "
    "AND date(cc.due_date) < ?2",
    false,
    "AL-CRD-",
    "Crédit en retard — ",
    "Solde restant dû",
    "Relancer le client ou planifier un échéancier.",
    "Crédit client"};
// The prefix differs from the overdue one, so the two kinds of alert on one credit never share a
// key.
const DueBlock kCreditDueSoon{
    "SELECT cc.id, c.name, cc.remaining, cc.due_date FROM customer_credits cc JOIN clients c ON c.id = "
    "cc.client_id WHERE cc.commerce_id=?1 AND cc.status!='Soldé' AND cc.remaining>0 AND cc.due_date IS NOT "
    "NULL "
    "AND date(cc.due_date) BETWEEN ?2 AND ?3",
    true,
    "AL-CRDS-",
    "Crédit à échéance — ",
    "Solde restant dû",
    "Prévenir le client avant l'échéance.",
    "Crédit client"};
// A settled debt is marked 'Soldée', while a settled customer credit is 'Soldé'. SQL compares the
// texts exactly, so the two spellings must not be swapped.
const DueBlock kSupplierDebt{
    "SELECT sd.id, s.name, sd.remaining, sd.due_date FROM supplier_debts sd JOIN suppliers s ON s.id = "
    "sd.supplier_id WHERE sd.commerce_id=?1 AND sd.status!='Soldée' AND sd.remaining>0 AND sd.due_date IS "
    "NOT "
    "NULL AND date(sd.due_date) < ?2",
    false,
    "AL-DBT-",
    "Dette fournisseur en retard — ",
    "Solde restant",
    "Régler la facture ou négocier un délai.",
    "Dette fournisseur"};
const DueBlock kDebtDueSoon{
    "SELECT sd.id, s.name, sd.remaining, sd.due_date FROM supplier_debts sd JOIN suppliers s ON s.id = "
    "sd.supplier_id WHERE sd.commerce_id=?1 AND sd.status!='Soldée' AND sd.remaining>0 AND sd.due_date IS "
    "NOT "
    "NULL AND date(sd.due_date) BETWEEN ?2 AND ?3",
    true,
    "AL-DBTS-",
    "Dette à échéance — ",
    "Solde restant",
    "Préparer le règlement avant l'échéance.",
    "Dette fournisseur"};

// An unknown type succeeds without an alert, so a type added to kDefaultRules stays silent until
// it has a line here.
Status run_block(Frame& f, std::string_view type, const RuleSettings& rule) {
    if (type == "stock") return stock_block(f, rule);
    if (type == "customer_credit") return due_block(f, rule, kCustomerCredit);
    if (type == "credit_due_soon") return due_block(f, rule, kCreditDueSoon);
    if (type == "credit_limit") return credit_limit_block(f, rule);
    if (type == "supplier_debt") return due_block(f, rule, kSupplierDebt);
    if (type == "debt_due_soon") return due_block(f, rule, kDebtDueSoon);
    if (type == "cash_session") return cash_session_block(f, rule);
    if (type == "cash_closed") return cash_closed_block(f, rule);
    if (type == "cash_gap") return cash_gap_block(f, rule);
    if (type == "loss_sale") return loss_sale_block(f, rule);
    if (type == "dormant_stock") return dormant_stock_block(f, rule);
    if (type == "low_balance") return low_balance_block(f, rule);
    if (type == "inventory_variance") return inventory_variance_block(f, rule);
    if (type == "month_goal") return month_goal_block(f, rule);
    return {};
}

}  // namespace

// Cuts towards zero: 12.9 gives "12" and -0.5 gives "0".
std::string whole_number(double value) {
    if (std::isnan(value)) return "0";
    double t = std::trunc(value);
    int64_t n;
    // Converting a double outside the int64_t range is undefined behaviour, so both ends are
    // clamped first, infinities included. The literal rounds up to 2^63, the first value that no
    // longer fits, which is why the test is >=.
    if (t >= 9223372036854775807.0) {
        n = INT64_MAX;
    } else if (t <= -9223372036854775808.0) {
        n = INT64_MIN;
    } else {
        n = static_cast<int64_t>(t);
    }
    return std::to_string(n);
}

Result<std::vector<Alert>> evaluate_alerts(db::Connection& conn, const std::string& commerce_id) {
    // Keyed by type: if a commerce has two rows of one type, the last one read wins.
    std::map<std::string, RuleSettings> rules;
    TV_TRY(each_row(
        conn, "SELECT type, active, severity, trigger_config FROM alert_rules WHERE commerce_id=?1",
        [&](const db::Stmt& st) {
            auto type = text_col(st, 0);
            auto active = integer_col(st, 1);
            auto severity = text_col(st, 2);
            db::ColType config_type = st.type(3);
            // A rule that cannot be read whole is skipped and then counts as absent, so its block
            // does not run.
            if (!type || !active || !severity ||
                (config_type != db::ColType::Text && config_type != db::ColType::Null)) {
                return;
            }
            rules[*type] = RuleSettings{*severity, st.opt_text(3), *active != 0};
        },
        commerce_id));

    std::vector<Alert> out;
    TV_TRY_ASSIGN(const auto stored_currency,
                  db::query_text(conn, "SELECT currency FROM commerces WHERE id=?1", commerce_id));
    std::string currency = stored_currency.value_or("GNF");
    TV_TRY_ASSIGN(int64_t offset, commerce_offset_minutes(conn, commerce_id));
    // These values follow the order of Frame's members, so a member added or moved there must be
    // moved here too. The last one ties f.out to the list returned below.
    Frame f{
        conn,      commerce_id, std::move(currency), offset, today_local(offset), date_days_ago(offset, 3),
        now_utc(), out};
    if (rules.empty()) return out;
    // Rows of a type that kDefaultRules does not list are never run, and a listed type with no row
    // stays off rather than falling back to its default.
    for (const DefaultRule& d : kDefaultRules) {
        auto it = rules.find(std::string(d.type));
        if (it == rules.end() || !it->second.active) continue;
        TV_TRY(run_block(f, d.type, it->second));
    }
    return out;
}

}  // namespace tarveno::alerts

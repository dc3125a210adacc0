/*
 * Builds the report in one call to period_report, which checks the permission, reads the
 * commerce's offset and turns the period into a window. Loaders then run one SQL aggregate after
 * another over that window and write into a shared PeriodReport. They leave in PeriodSums the sums
 * that net revenue and margin need, so both are computed once the two window loaders have run.
 * Stock and cash ignore the window, and the daily series walks UTC days chosen apart from it.
 * Rounding comes last, because sums of rounded parts could drift from the rounded sum.
 */
#include "core/reports/period_report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/periods.hpp"
#include "core/reports/rows.hpp"

namespace tarveno::reports {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The window is half-open: a sale made exactly at ?3 belongs to the next window, so adjoining
// periods never count it twice. COALESCE turns the NULL that SUM gives over no rows into 0.
constexpr std::string_view kSalesSql =
    "SELECT COALESCE(SUM(s.total),0), COUNT(*), COALESCE(SUM(s.received),0) FROM sales s WHERE "
    "s.commerce_id=?1 AND s.state!='Annulée' AND s.created_at >= ?2 AND s.created_at < ?3";
// Refunds count by the date of the return, not of the sale: a sale of March refunded in April
// lowers April's revenue. In SQLite, CROSS JOIN also fixes the join order, so the returns are read
// first and the sales looked up from them.
constexpr std::string_view kRefundsSql =
    "SELECT COALESCE(SUM(sr.refund_amount),0) FROM sale_returns sr CROSS JOIN sales s ON s.id = sr.sale_id "
    "WHERE "
    "s.commerce_id=?1 AND sr.created_at >= ?2 AND sr.created_at < ?3";
// Cost of the goods that came back, in base units at the product's present cost: 2 packs of factor
// 6 at cost 100 give 2 * 6 * 100 = 1200. The LEFT JOINs keep a return line whose sale line or
// product is gone, at cost 0.
constexpr std::string_view kReturnedCostSql =
    "SELECT COALESCE(SUM(sri.qty * COALESCE(si.unit_factor,1) * COALESCE(p.cost,0)),0) FROM sale_returns sr "
    "CROSS "
    "JOIN sales s ON s.id = sr.sale_id CROSS JOIN sale_return_items sri ON sri.return_id = sr.id LEFT JOIN "
    "sale_items si ON si.id = sri.sale_item_id LEFT JOIN products p ON p.id = si.product_id WHERE "
    "s.commerce_id=?1 "
    "AND sr.created_at >= ?2 AND sr.created_at < ?3";
constexpr std::string_view kPurchasesSql =
    "SELECT COALESCE(SUM(p.amount),0) FROM purchases p WHERE p.commerce_id=?1 AND p.ordered_at >= ?2 AND "
    "p.ordered_at < ?3";
constexpr std::string_view kPurchasesUnpaidSql =
    "SELECT COALESCE(SUM(p.remaining),0) FROM purchases p WHERE p.commerce_id=?1 AND p.ordered_at >= ?2 AND "
    "p.ordered_at < ?3";
constexpr std::string_view kPaymentsSql =
    "SELECT sp.mode_label, COALESCE(SUM(sp.amount),0), COUNT(*) FROM sale_payments sp JOIN sales s ON s.id = "
    "sp.sale_id WHERE s.commerce_id=?1 AND s.state!='Annulée' AND s.created_at >= ?2 AND s.created_at < ?3 "
    "GROUP BY sp.mode_label ORDER BY SUM(sp.amount) DESC";
// Revenue by category and the line margins in one pass over the window's
// lines: the margin of the period is the sum of the categories' margins.
constexpr std::string_view kCategoriesSql =
    "SELECT COALESCE(c.name,'Sans catégorie'), COALESCE(SUM(si.line_total),0), COALESCE(SUM(si.line_total - "
    "(si.qty * COALESCE(si.unit_factor,1) * COALESCE(p.cost,0))),0) FROM sale_items si JOIN sales s ON s.id "
    "= "
    "si.sale_id LEFT JOIN products p ON p.id = si.product_id LEFT JOIN categories c ON c.id = p.category_id "
    "WHERE "
    "s.commerce_id=?1 AND s.state!='Annulée' AND s.created_at >= ?2 AND s.created_at < ?3 GROUP BY c.name "
    "ORDER "
    "BY SUM(si.line_total) DESC";
// The test stock_min>0 leaves out products with no threshold, which would otherwise show as low at
// stock 0. A NULL suivi_stock counts as 1.
constexpr std::string_view kLowStockCountSql =
    "SELECT COUNT(*) FROM products WHERE commerce_id=?1 AND active=1 AND COALESCE(suivi_stock,1)=1 AND "
    "stock_min>0 AND stock<=stock_min";
constexpr std::string_view kStockValueSql =
    "SELECT COALESCE(SUM(stock * cost),0) FROM products WHERE commerce_id=?1 AND active=1 AND "
    "COALESCE(suivi_stock,1)=1";
// SQLite's date() gives a UTC day as YYYY-MM-DD, the same text as format_day, which is how
// load_daily_net_sales matches them. A day without sales yields no row.
constexpr std::string_view kDailySalesSql =
    "SELECT date(s.created_at), COALESCE(SUM(s.total),0) FROM sales s WHERE s.commerce_id=?1 AND "
    "s.state!='Annulée' AND s.created_at >= ?2 AND s.created_at < ?3 GROUP BY date(s.created_at)";
constexpr std::string_view kDailyRefundsSql =
    "SELECT date(sr.created_at), COALESCE(SUM(sr.refund_amount),0) FROM sale_returns sr CROSS JOIN sales s "
    "ON s.id = "
    "sr.sale_id WHERE s.commerce_id=?1 AND sr.created_at >= ?2 AND sr.created_at < ?3 GROUP BY "
    "date(sr.created_at)";

// Bounds the series of a long custom range: past 400 days the first 400 are kept, while the
// report's totals still cover the whole window. A year fits, with at most 366.
constexpr int kMaxSeriesDays = 400;

// The zero padding matters: the result is looked up among the days SQLite wrote, and 2024-3-5
// would not match 2024-03-05.
std::string format_day(sys_days d) {
    year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::optional<sys_days> parse_day(std::string_view text) {
    if (!is_date_shaped(text)) return std::nullopt;
    int y = std::stoi(std::string(text.substr(0, 4)));
    unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // The shape alone lets through days that do not exist, such as 2023-02-29.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

// The days of the series: UTC calendar days, whatever the offset.
std::pair<sys_days, sys_days> series_days(std::string_view periode, const std::optional<std::string>& from,
                                          const std::optional<std::string>& to) {
    sys_days u = std::chrono::floor<days>(now_utc());
    year_month_day ymd{u};
    if (periode == "today") return {u, u};
    if (periode == "7d") return {u - days(6), u};
    if (periode == "month") return {sys_days{ymd.year() / ymd.month() / std::chrono::day{1}}, u};
    if (periode == "year") return {sys_days{ymd.year() / std::chrono::January / std::chrono::day{1}}, u};
    if (periode == "custom" && from && to) {
        auto first = parse_day(*from);
        auto last = parse_day(*to);
        if (first && last) return {*first, *last};
    }
    // Thirty days with today. An unknown period, or a custom one with a missing or impossible
    // date, also ends here.
    return {u - days(29), u};
}

// The sums of the window that the net revenue and the margin come from.
struct PeriodSums {
    double sales_total = 0;
    double refunds = 0;
    double returned_cost = 0;
    double line_margin = 0;
};

// The window's sales (their count and the money received), its refunds and
// the cost of what came back, and its purchases.
Status load_period_totals(db::Connection& conn, const std::string& c, const ReportWindow& w, PeriodReport& r,
                          PeriodSums& sums) {
    {
        db::Stmt st = conn.prepare(kSalesSql);
        st.bind_all(c, w.start, w.end);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) {
            sums.sales_total = number_col(st, 0).value_or(0.0);
            r.sale_count = st.opt_i64(1).value_or(0);
            r.received = number_col(st, 2).value_or(0.0);
        }
    }
    TV_TRY_ASSIGN(sums.refunds, sum_of(conn, kRefundsSql, c, w.start, w.end));
    TV_TRY_ASSIGN(sums.returned_cost, sum_of(conn, kReturnedCostSql, c, w.start, w.end));
    TV_TRY_ASSIGN(r.purchases_total, sum_of(conn, kPurchasesSql, c, w.start, w.end));
    TV_TRY_ASSIGN(r.purchases_unpaid, sum_of(conn, kPurchasesUnpaidSql, c, w.start, w.end));
    return {};
}

// The window's payments by mode, its best products and its revenue by
// category (with the margin of the lines sold).
Status load_period_breakdowns(db::Connection& conn, const std::string& c, const ReportWindow& w, PeriodReport& r,
                              PeriodSums& sums) {
    TV_TRY(each_row(
        conn, kPaymentsSql,
        [&](const db::Stmt& st) {
            auto mode = text_col(st, 0);
            auto total = number_col(st, 1);
            auto count = integer_col(st, 2);
            if (mode && total && count) r.payments_by_mode.push_back({*mode, *total, *count});
        },
        c, w.start, w.end));
    TV_TRY_ASSIGN(r.top_products, top_products(conn, c, w, 8));
    return each_row(
        conn, kCategoriesSql,
        [&](const db::Stmt& st) {
            auto category = text_col(st, 0);
            auto revenue = number_col(st, 1);
            // Added before the row is tested, so the margin still counts a category whose name or
            // revenue cannot be read.
            sums.line_margin += number_col(st, 2).value_or(0.0);
            if (category && revenue) r.category_revenue.push_back({*category, *revenue});
        },
        c, w.start, w.end);
}

// The stock and the drawers as they stand now.
Status load_standing(db::Connection& conn, const std::string& c, PeriodReport& r) {
    TV_TRY_ASSIGN(r.low_stock_count, count_of(conn, kLowStockCountSql, c));
    TV_TRY_ASSIGN(r.stock_value, sum_of(conn, kStockValueSql, c));
    TV_TRY_ASSIGN(const double funds, open_sessions_funds(conn, c));
    TV_TRY_ASSIGN(const double movements, open_sessions_movements(conn, c));
    r.expected_cash = funds + movements;
    return {};
}

// Sales net of refunds for each UTC day of the series, at most
// kMaxSeriesDays days.
Status load_daily_net_sales(db::Connection& conn, const std::string& c, const ReportWindow& w,
                            std::pair<sys_days, sys_days> series, PeriodReport& r) {
    std::map<std::string, double> by_day;
    TV_TRY(each_row(
        conn, kDailySalesSql,
        [&](const db::Stmt& st) {
            auto day = text_col(st, 0);
            auto amount = number_col(st, 1);
            // Plain assignment is enough because GROUP BY gives each day once, but it must run
            // before the refunds: afterwards it would erase them.
            if (day && amount) by_day[*day] = *amount;
        },
        c, w.start, w.end));
    TV_TRY(each_row(
        conn, kDailyRefundsSql,
        [&](const db::Stmt& st) {
            auto day = text_col(st, 0);
            auto refund = number_col(st, 1);
            if (!day || !refund) return;
            // A day that had refunds and no sales starts at 0 here, and the floor keeps it there.
            // With 100 sold on Monday and 30 refunded on Tuesday the series shows 100 and 0, while
            // net_revenue is 70, so the days need not add up to the total.
            double& entry = by_day[*day];
            entry = std::max(entry - *refund, 0.0);
        },
        c, w.start, w.end));
    auto [first_day, last_day] = series;
    int walked = 0;
    // The walk, not the map, decides what is output: days without rows appear as 0, and a day of
    // by_day outside the series is dropped.
    for (sys_days day = first_day; day <= last_day && walked < kMaxSeriesDays; day += days(1), ++walked) {
        std::string text = format_day(day);
        auto it = by_day.find(text);
        r.daily_net_sales.push_back({text, it == by_day.end() ? 0.0 : it->second});
    }
    return {};
}

// Every amount of the report on the currency's decimals.
void round_amounts(PeriodReport& r, int decimals) {
    auto round = [decimals](double& x) { x = round_amount(x, decimals); };
    round(r.net_revenue);
    round(r.received);
    round(r.margin);
    round(r.purchases_total);
    round(r.purchases_unpaid);
    round(r.stock_value);
    round(r.expected_cash);
    for (auto& p : r.payments_by_mode) round(p.total);
    for (auto& t : r.top_products) round(t.revenue);
    for (auto& k : r.category_revenue) round(k.revenue);
    for (auto& d : r.daily_net_sales) round(d.amount);
}

}  // namespace

Result<PeriodReport> period_report(db::Connection& conn, const MemberContext& member,
                                   std::string_view periode, const std::optional<std::string>& from,
                                   const std::optional<std::string>& to) {
    TV_TRY(require_permission(conn, member.membership_id, member.role, PermissionKey::ViewReports));
    const std::string& c = member.commerce_id;
    TV_TRY_ASSIGN(const int64_t offset, commerce_offset_minutes(conn, c));
    TV_TRY_ASSIGN(ReportWindow w, parse_report_range(periode, from, to, offset));

    PeriodReport r;
    PeriodSums sums;
    TV_TRY(load_period_totals(conn, c, w, r, sums));
    TV_TRY(load_period_breakdowns(conn, c, w, r, sums));
    TV_TRY(load_standing(conn, c, r));
    // Refunds of earlier sales can exceed the window's sales, so net revenue is floored at 0. The
    // margin below has no floor and can be negative.
    r.net_revenue = std::max(sums.sales_total - sums.refunds, 0.0);
    // A refund takes back revenue, but the goods came back too, so their cost is added again.
    // Lines sold for 1000 at cost 600 give 400; refunding 200 for goods that cost 120 gives 400 -
    // 200 + 120 = 320.
    r.margin = sums.line_margin - sums.refunds + sums.returned_cost;
    TV_TRY(load_daily_net_sales(conn, c, w, series_days(periode, from, to), r));

    TV_TRY_ASSIGN(const int decimals, commerce_currency_decimals(conn, c));
    round_amounts(r, decimals);
    return r;
}

}  // namespace tarveno::reports

#include "core/reports/dashboard.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "core/base/dates.hpp"
#include "core/commerce/periods.hpp"
#include "core/reports/rows.hpp"

namespace tarveno::reports {

namespace {

using std::chrono::days;

constexpr std::string_view kSalesTotalCountSql =
    "SELECT COALESCE(SUM(total),0), COUNT(*) FROM sales WHERE commerce_id=?1 AND state!='Annulée' "
    "AND created_at >= ?2 AND created_at < ?3";
constexpr std::string_view kSalesTotalSql =
    "SELECT COALESCE(SUM(total),0) FROM sales WHERE commerce_id=?1 AND state!='Annulée' AND created_at >= ?2 "
    "AND created_at < ?3";
constexpr std::string_view kRefundsSql =
    "SELECT COALESCE(SUM(sr.refund_amount),0) FROM sale_returns sr CROSS JOIN sales s ON s.id=sr.sale_id "
    "WHERE s.commerce_id=?1 AND sr.created_at >= ?2 AND sr.created_at < ?3";
constexpr std::string_view kFirstSaleSql =
    "SELECT MIN(created_at) FROM sales WHERE commerce_id=?1 AND state!='Annulée' AND created_at >= ?2 "
    "AND created_at < ?3";
constexpr std::string_view kOpenSessionsSql =
    "SELECT COUNT(*) FROM cash_sessions WHERE commerce_id=?1 AND status='open'";
constexpr std::string_view kOpenFundsSql =
    "SELECT COALESCE(SUM(initial_fund),0) FROM cash_sessions WHERE commerce_id=?1 AND status='open'";
// A cash movement of an open session counts unless it is the opening fund,
// unless it went to a treasury account by another mode than cash, and unless
// it belongs to a sale of this commerce that was cancelled.
constexpr std::string_view kOpenMovementsSql =
    "SELECT COALESCE(SUM(cm.amount),0) FROM cash_movements cm JOIN cash_sessions cs ON cs.id = "
    "cm.cash_session_id WHERE cs.commerce_id=?1 AND cs.status='open' AND cm.type <> 'Fond initial' AND "
    "(cm.treasury_account_id IS NULL OR cm.mode_label='Comptant' OR cm.type IN ('Apport','Sortie')) AND "
    "NOT EXISTS (SELECT 1 FROM sales s WHERE s.commerce_id = cs.commerce_id AND s.ref = cm.ref AND "
    "s.state='Annulée')";
constexpr std::string_view kCreditsSql =
    "SELECT COALESCE(SUM(remaining),0) FROM customer_credits WHERE commerce_id=?1 AND status!='Soldé'";
constexpr std::string_view kDebtsSql =
    "SELECT COALESCE(SUM(remaining),0) FROM supplier_debts WHERE commerce_id=?1 AND status!='Soldée'";
constexpr std::string_view kLowStockCountSql =
    "SELECT COUNT(*) FROM products WHERE commerce_id=?1 AND active=1 AND COALESCE(suivi_stock,1)=1 AND "
    "stock_min>0 AND stock<=stock_min";
constexpr std::string_view kStockValueSql =
    "SELECT COALESCE(SUM(stock*cost),0) FROM products WHERE commerce_id=?1 AND active=1";
constexpr std::string_view kTreasurySql =
    "SELECT COALESCE(SUM(balance),0) FROM treasury_accounts WHERE commerce_id=?1 AND deleted=0";
constexpr std::string_view kProductCountSql =
    "SELECT COUNT(*) FROM products WHERE commerce_id=?1 AND active=1";
constexpr std::string_view kDailySalesSql =
    "SELECT date(created_at), COALESCE(SUM(total),0) FROM sales WHERE commerce_id=?1 AND state!='Annulée' "
    "AND created_at >= ?2 GROUP BY date(created_at)";
constexpr std::string_view kDailyRefundsSql =
    "SELECT date(sr.created_at), COALESCE(SUM(sr.refund_amount),0) FROM sale_returns sr CROSS JOIN sales s "
    "ON "
    "s.id = sr.sale_id WHERE s.commerce_id=?1 AND sr.created_at >= ?2 GROUP BY date(sr.created_at)";
// Money received (payments other than customer credit) by the sales that
// are not cancelled, by UTC day, marked by whether the sale falls in the
// month's window (?2, ?3) and in the last 30 days (from ?4): one pass over the
// payments serves the month's figure and the 30-day series.
constexpr std::string_view kReceivedSql =
    "SELECT date(s.created_at), s.created_at >= ?2 AND s.created_at < ?3, s.created_at >= ?4, "
    "COALESCE(SUM(sp.amount),0) FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id WHERE "
    "s.commerce_id=?1 "
    "AND s.state!='Annulée' AND sp.mode_label != 'Crédit client' AND s.created_at >= MIN(?2, ?4) GROUP BY 1, "
    "2, 3";
constexpr std::string_view kLowStockSql =
    "SELECT name, stock, stock_min FROM products WHERE commerce_id=?1 AND active=1 AND "
    "COALESCE(suivi_stock,1)=1 AND stock_min>0 AND stock<=stock_min ORDER BY (stock*1.0/NULLIF(stock_min,0)) "
    "ASC LIMIT 5";
// The hour of the local time: the stored UTC time moved by the offset in
// minutes (?4, "+330 minutes"), so offsets that are not whole hours land in
// the right hour.
constexpr std::string_view kHourlySalesSql =
    "SELECT CAST(strftime('%H', created_at, ?4) AS INTEGER), COALESCE(SUM(total),0) FROM sales WHERE "
    "commerce_id=?1 AND state!='Annulée' AND created_at >= ?2 AND created_at < ?3 GROUP BY 1";
constexpr std::string_view kHourlyRefundsSql =
    "SELECT CAST(strftime('%H', sr.created_at, ?4) AS INTEGER), COALESCE(SUM(sr.refund_amount),0) FROM "
    "sale_returns sr CROSS JOIN sales s ON s.id = sr.sale_id WHERE s.commerce_id=?1 AND sr.created_at >= ?2 "
    "AND "
    "sr.created_at < ?3 GROUP BY 1";
constexpr std::string_view kTopProductsSql =
    "SELECT si.product_name, COALESCE(SUM(si.qty * COALESCE(si.unit_factor,1)),0), "
    "COALESCE(SUM(si.line_total),0) FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE "
    "s.commerce_id = ?1 AND s.state != 'Annulée' AND s.created_at >= ?2 AND s.created_at < ?3 "
    "GROUP BY si.product_name ORDER BY SUM(si.line_total) DESC LIMIT ?4";

std::string format_day(std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// Net of a window: its sales total minus the refunds taken in it, never
// below 0; a failed read of the refunds is its error.
Result<double> net_of(double total, db::Connection& conn, const std::string& commerce, const TimeBounds& w) {
    TV_TRY_ASSIGN(const double refunds, sum_of(conn, kRefundsSql, commerce, w.first, w.second));
    return std::max(total - refunds, 0.0);
}

}  // namespace

Result<double> open_sessions_funds(db::Connection& conn, const std::string& commerce_id) {
    return sum_of(conn, kOpenFundsSql, commerce_id);
}

Result<double> open_sessions_movements(db::Connection& conn, const std::string& commerce_id) {
    return sum_of(conn, kOpenMovementsSql, commerce_id);
}

Result<std::vector<TopProduct>> top_products(db::Connection& conn, const std::string& commerce_id,
                                             const ReportWindow& window, int64_t limit) {
    std::vector<TopProduct> list;
    TV_TRY(each_row(
        conn, kTopProductsSql,
        [&](const db::Stmt& st) {
            auto name = text_col(st, 0);
            auto qty = number_col(st, 1);
            auto revenue = number_col(st, 2);
            if (name && qty && revenue) list.push_back({*name, *qty, *revenue});
        },
        commerce_id, window.start, window.end, limit));
    return list;
}

namespace {

// The local days and month the dashboard speaks of.
struct DashboardWindows {
    int64_t offset = 0;  // the commerce's offset from UTC, in minutes
    TimeBounds today;
    TimeBounds yesterday;
    TimeBounds month;
    // The 30-day series follow UTC calendar days, the last one being today.
    std::chrono::sys_days utc_today{};
    std::string since{};  // 30 days before now
};

// Sales of today, yesterday and the month, net of their refunds; today's
// count and first sale; the month's goal.
Status load_sales_totals(db::Connection& conn, const std::string& c, const DashboardWindows& w, DashboardData& d) {
    {
        db::Stmt st = conn.prepare(kSalesTotalCountSql);
        st.bind_all(c, w.today.first, w.today.second);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) {
            d.today_total = number_col(st, 0).value_or(0.0);
            d.today_count = st.opt_i64(1).value_or(0);
        }
    }
    TV_TRY_ASSIGN(d.today_total, net_of(d.today_total, conn, c, w.today));

    TV_TRY_ASSIGN(const double yesterday_sales, sum_of(conn, kSalesTotalSql, c, w.yesterday.first, w.yesterday.second));
    TV_TRY_ASSIGN(d.yesterday_total, net_of(yesterday_sales, conn, c, w.yesterday));

    TV_TRY_ASSIGN(auto first, db::query_text(conn, kFirstSaleSql, c, w.today.first, w.today.second));
    if (first) d.first_sale_at = std::move(*first);

    TV_TRY_ASSIGN(double month_sales, sum_of(conn, kSalesTotalSql, c, w.month.first, w.month.second));
    TV_TRY_ASSIGN(d.month_total, net_of(month_sales, conn, c, w.month));

    TV_TRY_ASSIGN(d.month_goal, load_month_goals(conn, c, current_month_local(w.offset)));
    d.days_left_in_month = local_day_number(w.offset);
    return {};
}

// The drawers open now, the balances owed either way, the stock and the
// accounts.
Status load_standing(db::Connection& conn, const std::string& c, DashboardData& d) {
    TV_TRY_ASSIGN(d.open_sessions, count_of(conn, kOpenSessionsSql, c));
    TV_TRY_ASSIGN(double funds, open_sessions_funds(conn, c));
    TV_TRY_ASSIGN(const double movements, open_sessions_movements(conn, c));
    d.expected_cash = funds + movements;

    TV_TRY_ASSIGN(d.customer_credits, sum_of(conn, kCreditsSql, c));
    TV_TRY_ASSIGN(d.supplier_debts, sum_of(conn, kDebtsSql, c));

    TV_TRY_ASSIGN(d.low_stock_count, count_of(conn, kLowStockCountSql, c));
    TV_TRY_ASSIGN(d.stock_value, sum_of(conn, kStockValueSql, c));
    TV_TRY_ASSIGN(d.treasury_balance, sum_of(conn, kTreasurySql, c));
    TV_TRY_ASSIGN(d.product_count, count_of(conn, kProductCountSql, c));
    return {};
}

// The 30-day series of sales (net of refunds) and of money received, by UTC
// calendar day, the last one being today; and the money received this month.
Status load_daily_series(db::Connection& conn, const std::string& c, const DashboardWindows& w, DashboardData& d) {
    std::map<std::string, double> sales_by_day;
    TV_TRY(each_row(
        conn, kDailySalesSql,
        [&](const db::Stmt& st) {
            auto day = text_col(st, 0);
            auto amount = number_col(st, 1);
            if (day && amount) sales_by_day[*day] = *amount;
        },
        c, w.since));
    TV_TRY(each_row(
        conn, kDailyRefundsSql,
        [&](const db::Stmt& st) {
            auto day = text_col(st, 0);
            auto refund = number_col(st, 1);
            if (!day || !refund) return;
            double& entry = sales_by_day[*day];
            entry = std::max(entry - *refund, 0.0);
        },
        c, w.since));
    std::map<std::string, double> received_by_day;
    TV_TRY(each_row(
        conn, kReceivedSql,
        [&](const db::Stmt& st) {
            auto amount = number_col(st, 3);
            if (!amount) return;
            if (st.i64(1) != 0) d.month_received += *amount;
            auto day = text_col(st, 0);
            if (day && st.i64(2) != 0) received_by_day[*day] += *amount;
        },
        c, w.month.first, w.month.second, w.since));
    for (int n = 29; n >= 0; --n) {
        std::string day = format_day(w.utc_today - days(n));
        auto s = sales_by_day.find(day);
        auto r = received_by_day.find(day);
        d.daily_sales.push_back({day, s == sales_by_day.end() ? 0.0 : s->second});
        d.daily_received.push_back({day, r == received_by_day.end() ? 0.0 : r->second});
    }
    return {};
}

// The products under their minimum stock.
Status load_low_stock(db::Connection& conn, const std::string& c, DashboardData& d) {
    return each_row(
        conn, kLowStockSql,
        [&](const db::Stmt& st) {
            auto name = text_col(st, 0);
            auto stock = number_col(st, 1);
            auto min = number_col(st, 2);
            if (name && stock && min) d.low_stock.push_back({*name, *stock, *min});
        },
        c);
}

// Today's sales by local hour, net of the refunds of the same hour.
Status load_hourly_sales(db::Connection& conn, const std::string& c, const DashboardWindows& w, DashboardData& d) {
    d.hourly_sales.assign(24, 0.0);
    char shift[32];
    std::snprintf(shift, sizeof shift, "%+lld minutes", static_cast<long long>(w.offset));
    TV_TRY(each_row(
        conn, kHourlySalesSql,
        [&](const db::Stmt& st) {
            auto hour = integer_col(st, 0);
            auto amount = number_col(st, 1);
            if (hour && amount && *hour >= 0 && *hour <= 23) d.hourly_sales[*hour] += *amount;
        },
        c, w.today.first, w.today.second, std::string(shift)));
    return each_row(
        conn, kHourlyRefundsSql,
        [&](const db::Stmt& st) {
            auto hour = integer_col(st, 0);
            auto refund = number_col(st, 1);
            if (!hour || !refund || *hour < 0 || *hour > 23) return;
            d.hourly_sales[*hour] = std::max(d.hourly_sales[*hour] - *refund, 0.0);
        },
        c, w.today.first, w.today.second, std::string(shift));
}

}  // namespace

Result<DashboardData> dashboard(db::Connection& conn, const MemberContext& member) {
    const std::string& c = member.commerce_id;
    DashboardData d;
    TV_TRY_ASSIGN(const int64_t offset, commerce_offset_minutes(conn, c));
    DashboardWindows windows{.offset = offset,
                             .today = period_bounds("today", offset),
                             .yesterday = today_bounds_utc(offset),
                             .month = period_bounds("month", offset)};
    TV_TRY(load_sales_totals(conn, c, windows, d));
    TV_TRY(load_standing(conn, c, d));

    const TimePoint now = now_utc();
    windows.utc_today = std::chrono::floor<days>(now);
    windows.since = format_rfc3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(24 * 30));
    TV_TRY(load_daily_series(conn, c, windows, d));
    TV_TRY_ASSIGN(d.top_products, top_products(conn, c, ReportWindow{windows.since, std::string(kOpenEnd)}, 5));
    TV_TRY(load_low_stock(conn, c, d));
    TV_TRY(load_hourly_sales(conn, c, windows, d));
    return d;
}

}  // namespace tarveno::reports

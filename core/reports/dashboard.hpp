// core/reports/dashboard.hpp
// The dashboard's figures of one commerce (today, yesterday, the month, cash,
// credits, debts, stock, treasury, the 30-day and hourly series, the best
// sellers and the products to restock) and the best-sellers query that the
// period report shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/reports/windows.hpp"

namespace tarveno::reports {

struct DailyAmount {
    std::string day;  // "%Y-%m-%d"
    double amount = 0;
};

struct TopProduct {
    std::string name;  // the name written on the sale lines
    double qty = 0;    // in base units
    double revenue = 0;
};

struct LowStockProduct {
    std::string name;
    double stock = 0;
    double stock_min = 0;
};

struct DashboardData {
    double today_total = 0;
    int64_t today_count = 0;
    std::optional<std::string> first_sale_at;
    double yesterday_total = 0;
    double month_total = 0;
    double month_received = 0;
    double month_goal = 0;
    int64_t days_left_in_month = 0;
    int64_t open_sessions = 0;
    double expected_cash = 0;
    double customer_credits = 0;
    double supplier_debts = 0;
    int64_t low_stock_count = 0;
    double stock_value = 0;
    double treasury_balance = 0;
    int64_t product_count = 0;
    std::vector<DailyAmount> daily_sales;     // 30 UTC days, oldest first
    std::vector<DailyAmount> daily_received;  // the same days
    std::vector<double> hourly_sales;         // 24 local hours
    std::vector<TopProduct> top_products;     // at most 5
    std::vector<LowStockProduct> low_stock;   // at most 5
};

// The figures for the caller's commerce. Checks no permission; reads only.
[[nodiscard]] Result<DashboardData> dashboard(db::Connection& conn, const MemberContext& member);

// The best sellers of the sales (not cancelled) made from `start` (included)
// to `end` (excluded), grouped by the name on the sale lines, highest revenue
// first. A failed read is its error.
Result<std::vector<TopProduct>> top_products(db::Connection& conn, const std::string& commerce_id,
                                     const ReportWindow& window, int64_t limit);

// Cash expected in the open cash sessions: their opening funds plus their
// cash movements, leaving out the movements of the commerce's cancelled sales.
[[nodiscard]] Result<double> open_sessions_funds(db::Connection& conn, const std::string& commerce_id);
Result<double> open_sessions_movements(db::Connection& conn, const std::string& commerce_id);

// The end bound of an open window ("from this instant on").
inline constexpr std::string_view kOpenEnd = "9999-12-31T23:59:59+00:00";

}  // namespace tarveno::reports

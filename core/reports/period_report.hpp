// core/reports/period_report.hpp
// The period report: net sales, money received, margin net of returns,
// purchases, payments by mode, best sellers, revenue by category and net
// sales per day over a report window, with the present stock and cash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/reports/dashboard.hpp"

namespace tarveno::reports {

struct PaymentModeTotal {
    std::string mode;
    double total = 0;
    int64_t count = 0;
};

struct CategoryRevenue {
    std::string category;
    double revenue = 0;
};

struct PeriodReport {
    double net_revenue = 0;
    int64_t sale_count = 0;
    double received = 0;
    double margin = 0;
    double purchases_total = 0;
    double purchases_unpaid = 0;
    int64_t low_stock_count = 0;
    double stock_value = 0;
    double expected_cash = 0;
    std::vector<TopProduct> top_products;
    std::vector<PaymentModeTotal> payments_by_mode;
    std::vector<DailyAmount> daily_net_sales;
    std::vector<CategoryRevenue> category_revenue;
};

// Needs "voir_rapports". Money figures are rounded to the decimals of the
// commerce's currency, after all arithmetic.
[[nodiscard]] Result<PeriodReport> period_report(db::Connection& conn, const MemberContext& member,
                                                 std::string_view periode,
                                                 const std::optional<std::string>& from,
                                                 const std::optional<std::string>& to);

}  // namespace tarveno::reports

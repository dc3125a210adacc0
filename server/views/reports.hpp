// server/views/reports.hpp
// JSON rows of the report routes and of the dashboard, written from the rows
// that the report operations compute. These mappers read no database and
// cannot fail; every amount is written as the row holds it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/period_report.hpp"
#include "core/reports/product_reports.hpp"

namespace tarveno::read {

// Report routes: the lists written into `w`, or given as a value.
void write_product_report_rows(std::span<const reports::ProductReportRow> rows, JsonWriter& w);
void write_product_detail_rows(std::span<const reports::ProductDetailRow> lines, JsonWriter& w);
void write_product_return_rows(std::span<const reports::ProductReturnRow> lines, JsonWriter& w);
void write_seller_report_rows(std::span<const reports::SellerReportRow> rows, JsonWriter& w);
nlohmann::json read_top_product_rows(std::span<const reports::TopProduct> rows);
nlohmann::json read_payment_mode_totals(std::span<const reports::PaymentModeTotal> rows);
nlohmann::json read_daily_total_rows(std::span<const reports::DailyAmount> days);
nlohmann::json read_category_revenue_rows(std::span<const reports::CategoryRevenue> rows);

// Dashboard. Without the reports permission (`can_view_reports` false) the
// three series are written as thousandths of their maximum and the revenue
// of the top products as null.
nlohmann::json read_low_stock_rows(std::span<const reports::LowStockProduct> rows);
nlohmann::json read_trend_day_rows(std::span<const reports::DailyAmount> days, bool can_view_reports,
                                   double series_max);
nlohmann::json read_daily_cash_values(std::span<const reports::DailyAmount> days, bool can_view_reports,
                                      double series_max);
nlohmann::json read_hourly_sales_values(std::span<const double> hours, bool can_view_reports,
                                        double series_max);
nlohmann::json read_dashboard_top_product_rows(std::span<const reports::TopProduct> rows, bool can_view_reports);

// The cash sessions of the commerce opened from `start` (included) to `end`
// (excluded), the most recently opened first, at most 1000: "attendu",
// "compte", "ecart" (numbers or null), "ref", "statut" and "vendeur" ("—"
// when the seller has no account or no name). Any failure fails the read.
[[nodiscard]] Status write_cash_report_rows(db::Connection& conn, std::string_view commerce_id,
                                            std::string_view start, std::string_view end, JsonWriter& w);

// The largest value of a series, NaN skipped; 0 when nothing is above 0.
double series_max(std::span<const double> values);
double series_max(std::span<const reports::DailyAmount> days);

}  // namespace tarveno::read

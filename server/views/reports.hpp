// server/views/reports.hpp
// JSON rows of the report routes and of the dashboard, built from the lists
// that the report operations compute. These mappers read no database and
// cannot fail; every amount is written as the list holds it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// The fields of the report lists that the mappers read.
struct ProductReportRow {
    std::string product_id;
    std::string product_name;
    std::string product_code;
    std::string category;
    double qty = 0;
    double revenue = 0;
    double margin = 0;
    double returned_qty = 0;
    double refunded = 0;
    double net_qty = 0;
    int64_t tickets = 0;
};

struct ProductSaleLine {
    std::string sold_at;
    std::string sale_ref;
    std::string client_name;
    std::string seller_name;
    std::string sale_state;
    double qty = 0;
    double unit_price = 0;
    double discount = 0;
    double line_total = 0;
    std::optional<std::string> unit_name;
    std::optional<std::string> payment_modes;
};

struct ProductReturnLine {
    std::string returned_at;
    std::string sale_ref;
    std::string reason;
    double qty = 0;
    double refund = 0;
};

struct SellerReportRow {
    std::string account_id;
    std::string account_name;
    int64_t tickets = 0;
    double revenue = 0;
    double margin = 0;
};

struct TopProduct {
    std::string name;
    double qty = 0;
    double revenue = 0;
};

struct PaymentModeTotal {
    std::string mode;
    double total = 0;
    int64_t count = 0;
};

struct DayTotal {
    std::string day;  // "%Y-%m-%d"
    double total = 0;
};

struct CategoryRevenue {
    std::string category;
    double revenue = 0;
};

struct LowStockProduct {
    std::string name;
    double stock = 0;
    double stock_min = 0;
};

// Report routes. The write_ forms write the list into `w`, the read_ forms
// give the same list as a value.
void write_product_report_rows(std::span<const ProductReportRow> rows, JsonWriter& w);
void write_product_detail_rows(std::span<const ProductSaleLine> lines, JsonWriter& w);
void write_product_return_rows(std::span<const ProductReturnLine> lines, JsonWriter& w);
void write_seller_report_rows(std::span<const SellerReportRow> rows, JsonWriter& w);
nlohmann::json read_product_report_rows(std::span<const ProductReportRow> rows);
nlohmann::json read_product_detail_rows(std::span<const ProductSaleLine> lines);
nlohmann::json read_product_return_rows(std::span<const ProductReturnLine> lines);
nlohmann::json read_seller_report_rows(std::span<const SellerReportRow> rows);
nlohmann::json read_top_product_rows(std::span<const TopProduct> rows);
nlohmann::json read_payment_mode_totals(std::span<const PaymentModeTotal> rows);
nlohmann::json read_daily_total_rows(std::span<const DayTotal> days);
nlohmann::json read_category_revenue_rows(std::span<const CategoryRevenue> rows);

// Dashboard. Without the reports permission (`can_view_reports` false) the
// three series are written as thousandths of their maximum and the revenue
// of the top products as null.
nlohmann::json read_low_stock_rows(std::span<const LowStockProduct> rows);
nlohmann::json read_trend_day_rows(std::span<const DayTotal> days, bool can_view_reports, double series_max);
nlohmann::json read_daily_cash_values(std::span<const DayTotal> days, bool can_view_reports,
                                      double series_max);
nlohmann::json read_hourly_sales_values(std::span<const double> hours, bool can_view_reports,
                                        double series_max);
nlohmann::json read_dashboard_top_product_rows(std::span<const TopProduct> rows, bool can_view_reports);

// The cash sessions of the commerce opened from `start` (included) to `end`
// (excluded), the most recently opened first, at most 1000: "attendu",
// "compte", "ecart" (numbers or null), "ref", "statut" and "vendeur" ("—"
// when the seller has no account or no name). Any failure fails the read.
[[nodiscard]] Status write_cash_report_rows(db::Connection& conn, std::string_view commerce_id,
                                            std::string_view start, std::string_view end, JsonWriter& w);
[[nodiscard]] Result<nlohmann::json> read_cash_report_rows(db::Connection& conn, std::string_view commerce_id,
                                             std::string_view start, std::string_view end);

// The largest value of a series, NaN skipped; 0 when nothing is above 0.
double series_max(std::span<const double> values);
double series_max(std::span<const DayTotal> days);

}  // namespace tarveno::read

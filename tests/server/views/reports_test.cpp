/*
 * Checks how finished report figures are turned into JSON, with rows built in memory and no
 * database. The first test fixes the shape of the report lists, including how missing texts and
 * numbers outside JSON's range are written. The second covers the dashboard, where a caller
 * without access to reports gets null or figures scaled to 1000 in place of real amounts. For a
 * series, the maximum is worked out first and handed to the writer, so both must come from the
 * same data.
 */
#include <cmath>
#include <limits>

#include "server/views/reports.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

TEST(ReportRows, ReportRouteLists) {
    // The second product was only returned, never sold, and must still get a row. Returns stay in
    // their own keys: revenue remains 18000 and is not lowered by the 1500 given back.
    std::vector<reports::ProductReportRow> products = {
        {.code = "P001", .name = "Riz", .category = "Épicerie", .product_id = "P1", .qty = 12, .revenue = 18000,
         .returned_qty = 1, .returned_amount = 1500, .margin = 6000, .tickets = 3},
        {.code = "", .name = "Retour seul", .category = "Sans catégorie", .product_id = "P2", .qty = 0,
         .revenue = 0, .returned_qty = 2, .returned_amount = 400, .margin = 0, .tickets = 0},
    };
    EXPECT_EQ(
        text_of(ok(written(read::write_product_report_rows, products))),
        R"([{"ca":18000.0,"categorie":"Épicerie","code":"P001","marge":6000.0,"produit":"Riz","qte":12.0,)"
        R"("retours_montant":1500.0,"retours_qte":1.0,"tickets":3},{"ca":0.0,"categorie":"Sans catégorie",)"
        R"("code":"","marge":0.0,"produit":"Retour seul","qte":0.0,"retours_montant":400.0,"retours_qte":2.0,)"
        R"("tickets":0}])");

    // A missing unit or payment text becomes null, while an empty seller name stays an empty
    // string.
    std::vector<reports::ProductDetailRow> lines = {
        {.date = "2024-03-01T08:00:00Z", .sale_ref = "VTE-1", .client = "Client comptoir", .seller = "",
         .qty = 2, .unit = std::nullopt, .unit_price = 500, .discount = 0, .total = 1000, .state = "Payée",
         .payments = std::nullopt},
        {.date = "2024-03-01T09:00:00Z", .sale_ref = "VTE-2", .client = "Awa", .seller = "Alice", .qty = 1.5,
         .unit = "kg", .unit_price = 1000, .discount = 75, .total = 1425, .state = "Crédit",
         .payments = "Comptant, Crédit client"},
    };
    EXPECT_EQ(
        text_of(ok(written(read::write_product_detail_rows, lines))),
        R"([{"client":"Client comptoir","date":"2024-03-01T08:00:00Z","paiements":null,"prix_unitaire":500.0,)"
        R"("qte":2.0,"ref":"VTE-1","remise":0.0,"statut":"Payée","total":1000.0,"unite":null,"vendeur":""},)"
        R"({"client":"Awa","date":"2024-03-01T09:00:00Z","paiements":"Comptant, Crédit client",)"
        R"("prix_unitaire":1000.0,"qte":1.5,"ref":"VTE-2","remise":75.0,"statut":"Crédit","total":1425.0,)"
        R"("unite":"kg","vendeur":"Alice"}])");

    std::vector<reports::ProductReturnRow> returns = {
        {.created_at = "2024-03-02T08:00:00Z", .sale_ref = "", .qty = 1, .refund = 500, .reason = ""}};
    EXPECT_EQ(text_of(ok(written(read::write_product_return_rows, returns))),
              R"([{"date":"2024-03-02T08:00:00Z","montant":500.0,"motif":"","qte":1.0,"ref":""}])");

    // Here an empty seller name is shown as a dash, unlike in the detail lines above. The seller
    // id is not part of the answer.
    std::vector<reports::SellerReportRow> sellers = {{"A1", "Alice", 4, 5000, 1000}, {"A2", "", 1, 10, 0}};
    EXPECT_EQ(text_of(ok(written(read::write_seller_report_rows, sellers))),
              R"([{"ca":5000.0,"marge":1000.0,"tickets":4,"vendeur":"Alice"},)"
              R"({"ca":10.0,"marge":0.0,"tickets":1,"vendeur":"—"}])");

    std::vector<reports::TopProduct> top = {{"Riz", 3, 4500}};
    EXPECT_EQ(text_of(read::read_top_product_rows(top)), R"([{"ca":4500.0,"produit":"Riz","qte":3.0}])");
    // The amount is a double and is written with an exponent at this size, while the count stays a
    // plain integer.
    std::vector<reports::PaymentModeTotal> modes = {{"Comptant", 1e16, 7}};
    EXPECT_EQ(text_of(read::read_payment_mode_totals(modes)),
              R"([{"mode":"Comptant","nombre":7,"total":1e+16}])");
    std::vector<reports::DailyAmount> days = {{"2024-03-01", 0}, {"2024-03-02", 250.5}};
    EXPECT_EQ(text_of(read::read_daily_total_rows(days)),
              R"([{"jour":"2024-03-01","total":0.0},{"jour":"2024-03-02","total":250.5}])");
    // JSON has no infinity, so such an amount is written as null and the answer remains valid
    // JSON.
    std::vector<reports::CategoryRevenue> cats = {{"Sans catégorie", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(text_of(read::read_category_revenue_rows(cats)),
              R"([{"ca":null,"categorie":"Sans catégorie"}])");
    EXPECT_EQ(text_of(ok(written(read::write_product_report_rows, std::vector<reports::ProductReportRow>{}))), "[]");
}

TEST(ReportRows, DashboardAmountsHiddenWithoutReports) {
    std::vector<reports::DailyAmount> trend = {{"d1", 0}, {"d2", 500}, {"d3", 2000}, {"d4", 1}};
    const double max = read::series_max(trend);
    EXPECT_EQ(max, 2000.0);
    // Each hidden amount is divided by the maximum and multiplied by 1000, then made whole: 500 /
    // 2000 gives 250, and 1 / 2000 gives 0.5, which comes out as 1. The curve keeps its shape
    // without showing real amounts.
    EXPECT_EQ(text_of(read::read_trend_day_rows(trend, false, max)),
              R"([{"jour":"d1","total":0.0},{"jour":"d2","total":250.0},{"jour":"d3","total":1000.0},)"
              R"({"jour":"d4","total":1.0}])");
    EXPECT_EQ(text_of(read::read_trend_day_rows(trend, true, max)),
              R"([{"jour":"d1","total":0.0},{"jour":"d2","total":500.0},{"jour":"d3","total":2000.0},)"
              R"({"jour":"d4","total":1.0}])");
    // A series of zeros must give 0.0 throughout. A bare 0 / 0 would be NaN, which is written as
    // null.
    std::vector<reports::DailyAmount> zeros(30, {"d", 0});
    json cash = read::read_daily_cash_values(zeros, false, read::series_max(zeros));
    ASSERT_EQ(cash.size(), 30u);
    EXPECT_EQ(text_of(cash[0]), "0.0");
    std::vector<double> hours(24, 0.0);
    hours[9] = 300;
    // The NaN hour must neither become the maximum nor spoil it, and it is written as null in its
    // own place so that the other hours keep their positions.
    hours[10] = std::nan("");
    hours[11] = 100;
    EXPECT_EQ(read::series_max(hours), 300.0);
    json hidden = read::read_hourly_sales_values(hours, false, read::series_max(hours));
    ASSERT_EQ(hidden.size(), 24u);
    EXPECT_EQ(text_of(hidden[9]), "1000.0");
    EXPECT_EQ(text_of(hidden[10]), "null");
    // 100 / 300 of 1000 is 333.33, which comes out as 333.
    EXPECT_EQ(text_of(hidden[11]), "333.0");
    EXPECT_EQ(text_of(read::read_hourly_sales_values(hours, true, 300)[11]), "100.0");

    std::vector<reports::TopProduct> top = {{"Riz", 3, 4500}};
    // Only the amount is withheld. The name and the quantity are shown to both kinds of caller.
    EXPECT_EQ(text_of(read::read_dashboard_top_product_rows(top, false)),
              R"([{"montant":null,"nom":"Riz","qte":3.0}])");
    EXPECT_EQ(text_of(read::read_dashboard_top_product_rows(top, true)),
              R"([{"montant":4500.0,"nom":"Riz","qte":3.0}])");
    std::vector<reports::LowStockProduct> low = {{"Sucre", 1, 5}};
    EXPECT_EQ(text_of(read::read_low_stock_rows(low)), R"([{"nom":"Sucre","stock":1.0,"stock_min":5.0}])");
}

}  // namespace
}  // namespace tarveno::testing

/*
 * Checks the report windows, the month goals, the dashboard and the period, product and seller
 * reports against figures worked out from the fixture rows. Each test starts with a fresh fixture
 * object, the clock fixed at kReportNow and the rows loaded; some then add rows or move the clock
 * before calling a report. The reports take their commerce from the member passed in, so the rows
 * of C2 also test that nothing leaks between commerces. Amounts are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/auth/member_context.hpp"
#include "core/cash/session.hpp"
#include "core/base/dates.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/period_report.hpp"
#include "core/reports/product_reports.hpp"
#include "core/reports/windows.hpp"
#include "tests/core/reports/report_data.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::reports {
namespace {

using testing::TestDb;

// The ids in owner_ and guest_ must match the accounts, memberships and commerce that the fixture
// SQL inserts.
class ReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        at(testing::kReportNow);
        auto s = db_.conn().exec(testing::report_fixture_sql());
        ASSERT_TRUE(s) << s.error().text;
    }
    // The clock is set through a free function and not held by the fixture, so it is cleared here
    // to keep the fixed time from reaching later tests.
    void TearDown() override { set_clock_for_tests({}); }

    static void at(const char* instant) {
        // The instant must be one that parse_time can read, since the result is dereferenced at
        // once. The lambda keeps its own copy, as the clock is read after this call returns.
        TimePoint t = *parse_time(instant);
        set_clock_for_tests([t] { return t; });
    }
    void exec(const std::string& sql) {
        auto s = db_.conn().exec(sql);
        ASSERT_TRUE(s) << s.error().text;
    }
    db::Connection& conn() { return db_.conn(); }

    const MemberContext owner_{"A1", "M1", "C1", "Propriétaire", "Alice", "Boutique"};
    const MemberContext guest_{"A3", "M3", "C1", "Invité", "Chantal", "Boutique"};
    TestDb db_;
};

// Drops the days at zero and keeps the order, so that a test can list the few days with an amount
// instead of all 30.
std::vector<std::pair<std::string, double>> nonzero(const std::vector<DailyAmount>& days) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& d : days)
        if (d.amount != 0) out.emplace_back(d.day, d.amount);
    return out;
}

using Days = std::vector<std::pair<std::string, double>>;

TEST_F(ReportsTest, WindowsFollowThePeriodAndTheOffset) {
    at("2025-03-10T12:00:00Z");
    struct Case {
        const char* name;
        std::string periode;
        std::optional<std::string> from, to;
        int64_t offset;
        std::string start, end;
    };
    // The start is local midnight of the first day and the end is local midnight after the last,
    // both written in UTC. At +60 the day of 10 March starts at 23:00 UTC on the 9th; at -300,
    // seven days ending on the 10th start at 05:00 UTC on the 4th. Names are case-sensitive, so
    // "TODAY" is unknown, and its unreadable from date is ignored because only a custom period
    // uses it.
    const Case cases[] = {
        {"today at +60", "today", {}, {}, 60, "2025-03-09T23:00:00+00:00", "2025-03-10T23:00:00+00:00"},
        {"7d at -300", "7d", {}, {}, -300, "2025-03-04T05:00:00+00:00", "2025-03-11T05:00:00+00:00"},
        {"month", "month", {}, {}, 0, "2025-03-01T00:00:00+00:00", "2025-04-01T00:00:00+00:00"},
        {"year", "year", {}, {}, 0, "2025-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
        {"unknown name is 30 days",
         "TODAY",
         {"xx"},
         {},
         0,
         "2025-02-09T00:00:00+00:00",
         "2025-03-11T00:00:00+00:00"},
        {"empty name is 30 days", "", {}, {}, 0, "2025-02-09T00:00:00+00:00", "2025-03-11T00:00:00+00:00"},
        {"custom one day",
         "custom",
         {"2024-05-01"},
         {"2024-05-01"},
         0,
         "2024-05-01T00:00:00+00:00",
         "2024-05-02T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = parse_report_range(c.periode, c.from, c.to, c.offset);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->start, c.start);
        EXPECT_EQ(w->end, c.end);
    }
    // Near midnight the local day is the next UTC day.
    at("2025-12-31T23:30:00Z");
    // 23:30 UTC plus 120 minutes is 01:30 on 1 January, so the local day starts at 22:00 UTC on 31
    // December.
    auto late = parse_report_range("today", {}, {}, 120);
    EXPECT_EQ(late->start, "2025-12-31T22:00:00+00:00");
    EXPECT_EQ(late->end, "2026-01-01T22:00:00+00:00");
}

TEST_F(ReportsTest, BadCustomRangesAreRefused) {
    struct Case {
        const char* name;
        std::optional<std::string> from, to;
    };
    const Case cases[] = {
        {"no to", {"2024-05-01"}, {}},
        {"no from", {}, {"2024-05-01"}},
        {"nine characters", {"2024-1-05"}, {"2024-01-06"}},
        {"no such day", {"2024-02-30"}, {"2024-03-01"}},
        {"inverted", {"2024-05-10"}, {"2024-05-01"}},
        {"not a date", {"aaaa-bb-cc"}, {"2024-05-01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = parse_report_range("custom", c.from, c.to, 0);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, ErrorKind::Validation);
        EXPECT_EQ(w.error().text, "Plage de dates invalide.");
    }
    // The cash report never refuses: it falls back to the last 30 days.
    auto lenient = lenient_report_window("custom", std::string("2024-02-30"), std::string("2024-03-01"), 0);
    // Thirty days that include 10 March, the fixture's today, start on 9 February: 20 days in
    // February and 10 in March.
    EXPECT_EQ(lenient.start, "2025-02-09T00:00:00+00:00");
}

TEST_F(ReportsTest, MonthGoalsTakeTheMonthThenAnEarlierMonthThenTheStandingGoal) {
    exec(
        "INSERT INTO settings (key, commerce_id, value) VALUES ('dashboard_month_goal_2024-01', 'C1', '100'),"
        " ('dashboard_month_goal_2024-03', 'C1', '300'), ('dashboard_month_goal', 'C1', '50'),"
        " ('dashboard_month_goal_2024-06', 'C1', 'abc'), ('dashboard_month_goal_2024-12', 'C1', '0'),"
        " ('dashboard_month_goal_2024-03', 'C2', '999')");
    struct Case {
        const char* month;
        double goal;
    };
    // February 2024 takes January's 100 and April takes March's 300, the nearest earlier month.
    // December 2023 has none before it and takes the standing 50. June has its own value, "abc",
    // which can't be read, and falls to the standing goal, not to March. A stored 0 counts as a
    // goal: December 2024 gives 0 and January 2025 inherits it.
    const Case cases[] = {{"2024-03", 300}, {"2024-02", 100}, {"2024-04", 300}, {"2023-12", 50},
                          {"2024-06", 50},  {"2024-12", 0},   {"2025-01", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.month);
        EXPECT_EQ(load_month_goals(conn(), "C1", c.month), c.goal);
    }
    // C3 has no settings at all, so the goal is 0.
    EXPECT_EQ(load_month_goals(conn(), "C3", "2024-03"), 0);
    EXPECT_EQ(parse_goal_value("+1.5e3"), 1500);
    // The whole text must be a number: a leading space or a decimal comma is refused, while a
    // sign, an exponent and "-Infinity" are accepted.
    EXPECT_FALSE(parse_goal_value(" 12"));
    EXPECT_FALSE(parse_goal_value("12,5"));
    EXPECT_TRUE(std::isinf(*parse_goal_value("-Infinity")));
}

TEST_F(ReportsTest, DashboardFiguresOfTheCommerceOnly) {
    auto d = dashboard(conn(), owner_);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->today_total, 1000);  // 1500 of sales, 500 refunded today
    EXPECT_EQ(d->today_count, 2);
    EXPECT_EQ(d->first_sale_at, "2025-03-10T08:00:00+00:00");
    // S4 of 2000, returned but still counted as a sale, plus S7 of 100. Its refund is dated today,
    // so it lowers today's total and not yesterday's.
    EXPECT_EQ(d->yesterday_total, 2100);
    // March sales of 1000 + 500 + 2000 + 3400 + 100 = 7000, less refunds of 500 and 1000. The
    // refund of 1000 counts although its sale dates from January.
    EXPECT_EQ(d->month_total, 5500);
    // The received amounts aren't lowered by refunds: 1000 + 0 + 2000 + 3400 + 100, with 0 for the
    // credit sale S2.
    EXPECT_EQ(d->month_received, 6500);
    // Today counts as one of the days left, from the 10th to the 31st.
    EXPECT_EQ(d->days_left_in_month, 22);
    EXPECT_EQ(d->open_sessions, 1);
    // Opening fund 10000, a cash sale of 1000 and a withdrawal of 300; the
    // cancelled sale's movement is left out. Another commerce's cancelled
    // sale bearing the same reference does not remove this one's movement.
    EXPECT_EQ(d->expected_cash, 10700);
    EXPECT_EQ(d->customer_credits, 500);
    EXPECT_EQ(d->supplier_debts, 0);
    EXPECT_EQ(d->low_stock_count, 1);
    // 3 × 300 for P1 plus 50 × 200 for P2; the inactive P4 adds nothing, and P3 has no stock.
    EXPECT_EQ(d->stock_value, 10900);
    EXPECT_EQ(d->product_count, 3);
    ASSERT_EQ(d->daily_sales.size(), 30u);
    EXPECT_EQ(d->daily_sales.front().day, "2025-02-09");
    EXPECT_EQ(d->daily_sales.back().day, "2025-03-10");
    // 1 March shows 3400 of sales less the 1000 refunded that day. The received series below keeps
    // the full 3400.
    EXPECT_EQ(nonzero(d->daily_sales),
              (Days{{"2025-02-20", 800}, {"2025-03-01", 2400}, {"2025-03-09", 2100}, {"2025-03-10", 1000}}));
    EXPECT_EQ(nonzero(d->daily_received),
              (Days{{"2025-02-20", 800}, {"2025-03-01", 3400}, {"2025-03-09", 2100}, {"2025-03-10", 1000}}));
    ASSERT_EQ(d->top_products.size(), 4u);
    EXPECT_EQ(d->top_products[0].name, "Riz");
    // Quantities 2, 4 and 1 from S1, S4 and S6. The cancelled S3 is left out, and returned pieces
    // aren't taken off.
    EXPECT_EQ(d->top_products[0].qty, 7);
    EXPECT_EQ(d->top_products[0].revenue, 3800);
    EXPECT_EQ(d->top_products[1].name, "Huile");
    EXPECT_EQ(d->top_products[1].qty, 7);  // 1 bidon and 1 unit of factor 6
    ASSERT_EQ(d->low_stock.size(), 1u);
    EXPECT_EQ(d->low_stock[0].name, "Riz");
    std::vector<double> hours(24, 0.0);
    hours[8] = 500;  // 1000 sold, 500 refunded at 08:30
    hours[9] = 500;
    EXPECT_EQ(d->hourly_sales, hours);
}

TEST_F(ReportsTest, HoursFollowAnOffsetThatIsNotAWholeHour) {
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('fuseau_minutes', 'C1', '90')");
    auto d = dashboard(conn(), owner_);
    ASSERT_TRUE(d);
    // Local day 2025-03-10 runs from 22:30 UTC the day before.
    EXPECT_EQ(d->today_count, 3);
    // Sales of 100 + 1000 + 500 less the refund of 500. The day's total takes the whole refund
    // even though the hourly figures can't.
    EXPECT_EQ(d->today_total, 1100);
    EXPECT_EQ(d->first_sale_at, "2025-03-09T22:45:00+00:00");
    std::vector<double> hours(24, 0.0);
    hours[0] = 100;  // 22:45 UTC is 00:15 local
    hours[9] = 1000;
    hours[11] = 500;
    EXPECT_EQ(d->hourly_sales, hours);  // the refund at 10:00 local finds nothing to take
}

// The expected cash follows the drawer that the cash operations keep.
TEST_F(ReportsTest, ExpectedCashOfASessionOpenedByTheCashOperations) {
    exec("INSERT INTO commerces (id, name) VALUES ('C3', 'Caisse');"
         "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M5', 'A1', 'C3', 'Propriétaire')");
    MemberContext owner{"A1", "M5", "C3", "Propriétaire", "Alice", "Caisse"};
    ASSERT_TRUE(open_cash_session(conn(), owner, 10000));
    // Both movements are given as positive amounts and the type decides the direction: 10000 +
    // 2500 - 700 = 11800. The period report must agree with the dashboard on this figure.
    ASSERT_TRUE(add_cash_movement(conn(), owner, {"Apport", std::string("Monnaie"), 2500}));
    ASSERT_TRUE(add_cash_movement(conn(), owner, {"Sortie", std::string("Course"), 700}));
    auto d = dashboard(conn(), owner);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->open_sessions, 1);
    EXPECT_EQ(d->expected_cash, 11800);
    auto r = period_report(conn(), owner, "today", {}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->expected_cash, 11800);
}

TEST_F(ReportsTest, DashboardOfAnEmptyCommerce) {
    exec("INSERT INTO commerces (id, name) VALUES ('C3', 'Vide')");
    // Only the commerce id is changed, so the report must find no rows under C3. The series keep
    // their full length of 30 days and 24 hours, filled with zeros, and the lists are empty.
    MemberContext other = owner_;
    other.commerce_id = "C3";
    auto d = dashboard(conn(), other);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->today_total, 0);
    EXPECT_FALSE(d->first_sale_at);
    EXPECT_EQ(d->daily_sales.size(), 30u);
    EXPECT_TRUE(nonzero(d->daily_sales).empty());
    EXPECT_EQ(d->hourly_sales, std::vector<double>(24, 0.0));
    EXPECT_TRUE(d->top_products.empty());
    EXPECT_TRUE(d->low_stock.empty());
}

TEST_F(ReportsTest, PeriodReportOverThirtyDays) {
    auto r = period_report(conn(), owner_, "30d", {}, {});
    ASSERT_TRUE(r) << r.error().text;
    // Sales of 7800 in the window less refunds of 1500.
    EXPECT_EQ(r->net_revenue, 6300);
    EXPECT_EQ(r->sale_count, 6);
    EXPECT_EQ(r->received, 7300);
    // Line margins use the product's cost times the quantity and unit factor: I5 gives 3000 - 6 ×
    // 200 = 1800. The line without a product has no cost, so its whole 100 is margin. The three
    // returned pieces of rice give back 3 × 300 = 900.
    EXPECT_EQ(r->margin, 3500);  // 4100 of line margins - 1500 refunded + 900 of returned cost
    EXPECT_EQ(r->purchases_total, 5000);
    EXPECT_EQ(r->purchases_unpaid, 2000);
    EXPECT_EQ(r->low_stock_count, 1);
    EXPECT_EQ(r->stock_value, 10900);
    EXPECT_EQ(r->expected_cash, 10700);
    ASSERT_EQ(r->payments_by_mode.size(), 3u);
    EXPECT_EQ(r->payments_by_mode[0].mode, "Espèces");
    EXPECT_EQ(r->payments_by_mode[0].total, 4500);
    EXPECT_EQ(r->payments_by_mode[0].count, 3);
    EXPECT_EQ(r->payments_by_mode[1].mode, "Mobile");
    EXPECT_EQ(r->payments_by_mode[2].mode, "Crédit client");
    ASSERT_EQ(r->top_products.size(), 4u);
    EXPECT_EQ(r->top_products[0].name, "Riz");
    EXPECT_EQ(r->top_products[2].name, "Huile 1L");
    ASSERT_EQ(r->category_revenue.size(), 3u);
    EXPECT_EQ(r->category_revenue[0].category, "Boissons");
    // Both names of P2 add up under its category, 3500 + 400; refunds aren't taken off here. The
    // line without a product falls under "Sans catégorie".
    EXPECT_EQ(r->category_revenue[0].revenue, 3900);
    EXPECT_EQ(r->category_revenue[1].category, "Épicerie");
    EXPECT_EQ(r->category_revenue[2].category, "Sans catégorie");
    ASSERT_EQ(r->daily_net_sales.size(), 30u);
    EXPECT_EQ(nonzero(r->daily_net_sales),
              (Days{{"2025-02-20", 800}, {"2025-03-01", 2400}, {"2025-03-09", 2100}, {"2025-03-10", 1000}}));
}

TEST_F(ReportsTest, PeriodReportWindowsAndRounding) {
    // Today: refunds larger than the sales floor the net at 0, not the margin.
    exec(
        "INSERT INTO sale_returns (id, sale_id, refund_amount, created_at) VALUES"
        " ('R3', 'S6', 5000, '2025-03-10T09:00:00+00:00')");
    // The unreadable from date has no effect on a named period.
    auto today = period_report(conn(), owner_, "today", std::string("xx"), {});
    ASSERT_TRUE(today);
    EXPECT_EQ(today->net_revenue, 0);
    EXPECT_EQ(today->sale_count, 2);
    // 700 is the margin of S1 and S2, 5500 the refunds dated today, and 300 the cost of the one
    // piece returned by R1. R3 has no return lines, so it brings back no cost.
    EXPECT_EQ(today->margin, 700 - 5500 + 300);
    EXPECT_EQ(today->daily_net_sales.size(), 1u);

    // A custom range of two days, in a currency with two decimals.
    exec(
        "UPDATE commerces SET currency='EUR' WHERE id='C1';"
        "UPDATE sales SET total=2000.125 WHERE id='S4'");
    auto custom =
        period_report(conn(), owner_, "custom", std::string("2025-03-09"), std::string("2025-03-09"));
    ASSERT_TRUE(custom);
    // 2000.125 + 100 = 2100.125, which rounds up to 2100.13 in euros. Both bounds name the same
    // day, so the series has one entry.
    EXPECT_EQ(custom->net_revenue, 2100.13);
    EXPECT_EQ(custom->sale_count, 2);
    ASSERT_EQ(custom->daily_net_sales.size(), 1u);
    EXPECT_EQ(custom->daily_net_sales[0].amount, 2100.13);

    // A custom range over 500 days gives a series of 400 days.
    auto long_range =
        period_report(conn(), owner_, "custom", std::string("2024-01-01"), std::string("2025-05-14"));
    ASSERT_TRUE(long_range);
    EXPECT_EQ(long_range->daily_net_sales.size(), 400u);
    // The limit on the series doesn't cut the count: the first 400 days end on 3 February 2025 and
    // hold S8 alone, yet the seven sales that weren't cancelled are counted.
    EXPECT_EQ(long_range->sale_count, 7);
}

TEST_F(ReportsTest, SubReportsNeedTheReportsPermissionAndAGoodRange) {
    auto refused = period_report(conn(), guest_, "30d", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
    EXPECT_EQ(refused.error().text, "Permission « voir_rapports » refusée pour le rôle « Invité »");
    // The sub-reports must check the permission too, not just the period report.
    EXPECT_FALSE(product_report(conn(), guest_, "30d", {}, {}));
    EXPECT_FALSE(product_detail_report(conn(), guest_, "Riz", "30d", {}, {}));
    EXPECT_FALSE(product_returns_report(conn(), guest_, "Riz", "30d", {}, {}));
    EXPECT_FALSE(sellers_report(conn(), guest_, "30d", {}, {}));
    auto bad = sellers_report(conn(), owner_, "custom", std::string("2024-05-01"), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Plage de dates invalide.");
}

TEST_F(ReportsTest, ProductReportMergesOneProductSoldUnderTwoNames) {
    auto rows = product_report(conn(), owner_, "30d", {}, {});
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 3u);
    const ProductReportRow& oil = (*rows)[0];
    EXPECT_EQ(oil.name, "Huile");
    EXPECT_EQ(oil.code, "H02");
    EXPECT_EQ(oil.qty, 8);
    EXPECT_EQ(oil.revenue, 3900);
    EXPECT_EQ(oil.margin, 2300);
    // Tickets are counted for each name and then added: "Huile" is in S2 and S5 and "Huile 1L" in
    // S5, so S5 counts twice.
    EXPECT_EQ(oil.tickets, 2 + 1);
    const ProductReportRow& rice = (*rows)[1];
    EXPECT_EQ(rice.name, "Riz");
    EXPECT_EQ(rice.revenue, 3800);
    // 400 + 800 + 500 from S1, S4 and S6. Returns stand in their own two fields and don't lower
    // the revenue or the margin of the row.
    EXPECT_EQ(rice.margin, 1700);
    EXPECT_EQ(rice.tickets, 3);
    EXPECT_EQ(rice.returned_qty, 3);  // a return of a sale made before the window counts
    EXPECT_EQ(rice.returned_amount, 1500);
    EXPECT_EQ((*rows)[2].name, "Divers");
    EXPECT_EQ((*rows)[2].category, "Sans catégorie");
    EXPECT_FALSE((*rows)[2].product_id);

    // A product only returned in the window (its sale was made before it).
    auto day = product_report(conn(), owner_, "custom", std::string("2025-03-01"), std::string("2025-03-01"));
    ASSERT_TRUE(day);
    ASSERT_EQ(day->size(), 2u);
    EXPECT_EQ((*day)[0].name, "Huile");
    EXPECT_EQ((*day)[0].revenue, 3400);
    const ProductReportRow& returned = (*day)[1];
    EXPECT_EQ(returned.name, "Riz");
    // A row that comes from returns alone has an empty code and the default category, although P1
    // itself has code R01 and category CAT1.
    EXPECT_EQ(returned.code, "");
    EXPECT_EQ(returned.category, "Sans catégorie");
    EXPECT_EQ(returned.revenue, 0);
    EXPECT_EQ(returned.tickets, 0);
    EXPECT_EQ(returned.returned_qty, 2);
    EXPECT_EQ(returned.returned_amount, 1000);
}

TEST_F(ReportsTest, ProductDetailAndReturnsOfOneName) {
    auto lines = product_detail_report(conn(), owner_, "Riz", "30d", {}, {});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].sale_ref, "V-1");
    // The price went from 600 to 500 on 2 pieces, so 200 in all.
    EXPECT_EQ((*lines)[0].discount, 200);
    EXPECT_EQ((*lines)[0].client, "Client comptoir");
    EXPECT_EQ((*lines)[0].seller, "Alice");
    EXPECT_EQ((*lines)[0].payments, "Espèces");
    EXPECT_FALSE((*lines)[0].unit);
    EXPECT_EQ((*lines)[1].state, "Retournée");
    EXPECT_EQ((*lines)[2].sale_ref, "V-6");
    // The name is matched exactly, case included; an unknown or empty name gives an empty list,
    // not an error.
    EXPECT_TRUE(product_detail_report(conn(), owner_, "riz", "30d", {}, {})->empty());
    EXPECT_TRUE(product_detail_report(conn(), owner_, "", "30d", {}, {})->empty());

    auto returns = product_returns_report(conn(), owner_, "Riz", "30d", {}, {});
    ASSERT_TRUE(returns);
    ASSERT_EQ(returns->size(), 2u);
    // The latest return comes first. V-8 is listed for its return date, since its sale is older
    // than the window, and its NULL reason reads as an empty text.
    EXPECT_EQ((*returns)[0].sale_ref, "V-4");
    EXPECT_EQ((*returns)[0].reason, "Abîmé");
    EXPECT_EQ((*returns)[1].sale_ref, "V-8");
    EXPECT_EQ((*returns)[1].reason, "");
    EXPECT_EQ((*returns)[1].qty, 2);
}

TEST_F(ReportsTest, SellersRankedByRevenue) {
    auto rows = sellers_report(conn(), owner_, "30d", {}, {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "Bob");
    EXPECT_EQ((*rows)[0].tickets, 3);
    // Bob sold 500 + 3400 + 100. Revenue is ranked before refunds, so Alice keeps 3800 in spite of
    // the 500 refunded on her sale S4.
    EXPECT_EQ((*rows)[0].revenue, 4000);
    EXPECT_EQ((*rows)[0].margin, 2400);
    EXPECT_EQ((*rows)[1].name, "Alice");
    EXPECT_EQ((*rows)[1].revenue, 3800);
    EXPECT_TRUE(sellers_report(conn(), owner_, "custom", std::string("2020-01-01"), std::string("2020-01-02"))
                    ->empty());
}

}  // namespace
}  // namespace tarveno::reports

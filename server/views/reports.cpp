/*
 * Turns report figures that are already computed into the JSON of the reports and the dashboard.
 * The longer tables are written straight into a JsonWriter, while the short series are returned as
 * json arrays built by map_rows. Where the viewer may not see amounts, a series is scaled against
 * its maximum: the caller gets that from series_max and passes it in with the permission. Only the
 * cash report queries the database itself.
 */
#include "server/views/reports.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// Applies `map` to each row and keeps the order. Starting from json::array() matters twice: an
// empty span gives [] instead of null, and get_ref to the array type would throw on a null value.
template <class T, class Map>
json map_rows(std::span<const T> rows, Map map) {
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(rows.size());
    for (const T& row : rows) list.push_back(map(row));
    return list;
}

// Hidden amounts keep the shape of their series: thousandths of its maximum,
// rounded half away from zero.
double shown_amount(double value, bool can_view_reports, double series_max) {
    if (can_view_reports) return value;
    // Written as a negation so that a NaN maximum also ends here, along with 0, before the
    // division. For example, a hidden 45 in a series with maximum 180 becomes 250, the maximum
    // itself 1000, and -45 becomes -250.
    if (!(series_max > 0)) return 0.0;
    return std::round(value / series_max * 1000.0);
}

}  // namespace

// The writer emits keys in call order, so they are listed here in byte order by hand, as in the
// other write functions below.
void write_product_report_rows(std::span<const reports::ProductReportRow> rows, JsonWriter& w) {
    w.begin_array();
    for (const reports::ProductReportRow& r : rows) {
        w.begin_object();
        w.key("ca").number(r.revenue);
        w.key("categorie").string(r.category);
        w.key("code").string(r.code);
        w.key("marge").number(r.margin);
        w.key("produit").string(r.name);
        w.key("qte").number(r.qty);
        w.key("retours_montant").number(r.returned_amount);
        w.key("retours_qte").number(r.returned_qty);
        w.key("tickets").integer(r.tickets);
        w.end_object();
    }
    w.end_array();
}

void write_product_detail_rows(std::span<const reports::ProductDetailRow> lines, JsonWriter& w) {
    w.begin_array();
    for (const reports::ProductDetailRow& l : lines) {
        w.begin_object();
        w.key("client").string(l.client);
        w.key("date").string(l.date);
        // Payments and unit are optional in the row, unlike the other texts, and go through
        // opt_string for that reason.
        w.key("paiements").opt_string(l.payments);
        w.key("prix_unitaire").number(l.unit_price);
        w.key("qte").number(l.qty);
        w.key("ref").string(l.sale_ref);
        w.key("remise").number(l.discount);
        w.key("statut").string(l.state);
        w.key("total").number(l.total);
        w.key("unite").opt_string(l.unit);
        w.key("vendeur").string(l.seller);
        w.end_object();
    }
    w.end_array();
}

void write_product_return_rows(std::span<const reports::ProductReturnRow> lines, JsonWriter& w) {
    w.begin_array();
    for (const reports::ProductReturnRow& l : lines) {
        w.begin_object();
        w.key("date").string(l.created_at);
        w.key("montant").number(l.refund);
        w.key("motif").string(l.reason);
        w.key("qte").number(l.qty);
        w.key("ref").string(l.sale_ref);
        w.end_object();
    }
    w.end_array();
}

void write_seller_report_rows(std::span<const reports::SellerReportRow> rows, JsonWriter& w) {
    w.begin_array();
    for (const reports::SellerReportRow& r : rows) {
        w.begin_object();
        w.key("ca").number(r.revenue);
        w.key("marge").number(r.margin);
        w.key("tickets").integer(r.tickets);
        // A seller without a name is shown as a dash. Both branches are string views, so the name
        // is not copied; the view refers to the row, which outlives the call.
        w.key("vendeur").string(r.name.empty() ? std::string_view("—") : std::string_view(r.name));
        w.end_object();
    }
    w.end_array();
}

json read_top_product_rows(std::span<const reports::TopProduct> rows) {
    return map_rows(rows, [](const reports::TopProduct& r) {
        // nlohmann's default object sorts its keys, so the order of these assignments does not
        // affect the output, unlike in the write functions above.
        json o = json::object();
        o["produit"] = r.name;
        o["qte"] = json_float(r.qty);
        o["ca"] = json_float(r.revenue);
        return o;
    });
}

json read_payment_mode_totals(std::span<const reports::PaymentModeTotal> rows) {
    return map_rows(rows, [](const reports::PaymentModeTotal& r) {
        json o = json::object();
        o["mode"] = r.mode;
        o["total"] = json_float(r.total);
        o["nombre"] = r.count;
        return o;
    });
}

json read_daily_total_rows(std::span<const reports::DailyAmount> days) {
    return map_rows(days, [](const reports::DailyAmount& d) {
        json o = json::object();
        o["jour"] = d.day;
        o["total"] = json_float(d.amount);
        return o;
    });
}

json read_category_revenue_rows(std::span<const reports::CategoryRevenue> rows) {
    return map_rows(rows, [](const reports::CategoryRevenue& r) {
        json o = json::object();
        o["categorie"] = r.category;
        o["ca"] = json_float(r.revenue);
        return o;
    });
}

// No threshold is tested here: the rows are taken as the low ones and keep the order they come in.
json read_low_stock_rows(std::span<const reports::LowStockProduct> rows) {
    return map_rows(rows, [](const reports::LowStockProduct& r) {
        json o = json::object();
        o["nom"] = r.name;
        o["stock"] = json_float(r.stock);
        o["stock_min"] = json_float(r.stock_min);
        return o;
    });
}

// The days stay readable for every viewer; only the totals are scaled when amounts are hidden.
// `series_max` must be the maximum of the same series, or the results no longer run up to 1000.
json read_trend_day_rows(std::span<const reports::DailyAmount> days, bool can_view_reports, double series_max) {
    return map_rows(days, [&](const reports::DailyAmount& d) {
        json o = json::object();
        o["jour"] = d.day;
        o["total"] = json_float(shown_amount(d.amount, can_view_reports, series_max));
        return o;
    });
}

// Bare numbers without their day: position in the array is the only link to the date, so no entry
// may be skipped.
json read_daily_cash_values(std::span<const reports::DailyAmount> days, bool can_view_reports,
                            double series_max) {
    return map_rows(days, [&](const reports::DailyAmount& d) {
        return json_float(shown_amount(d.amount, can_view_reports, series_max));
    });
}

// One value per entry of `hours`, in the same order, with the same scaling as the daily series.
json read_hourly_sales_values(std::span<const double> hours, bool can_view_reports, double series_max) {
    return map_rows(hours,
                    [&](double v) { return json_float(shown_amount(v, can_view_reports, series_max)); });
}

json read_dashboard_top_product_rows(std::span<const reports::TopProduct> rows, bool can_view_reports) {
    return map_rows(rows, [&](const reports::TopProduct& r) {
        json o = json::object();
        o["nom"] = r.name;
        o["qte"] = json_float(r.qty);
        // A ranking has no curve to preserve, so a hidden amount becomes null instead of a scaled
        // value; the quantity stays visible.
        o["montant"] = can_view_reports ? json_float(r.revenue) : json(nullptr);
        return o;
    });
}

Status write_cash_report_rows(db::Connection& conn, std::string_view commerce_id, std::string_view start,
                              std::string_view end, JsonWriter& w) {
    // The period is half-open: a session opened exactly at `start` is included, one opened exactly
    // at `end` is not, so adjoining periods do not count it twice. The left join keeps sessions
    // whose seller has no account row and shows a dash for them. Past 1000 sessions, the oldest
    // are left out.
    static constexpr std::string_view kSql =
        "SELECT cs.ref, COALESCE(a.name,'—') AS vendeur, cs.status, cs.expected_cash, cs.counted_cash, cs.gap "
        "FROM cash_sessions cs LEFT JOIN accounts a ON a.id = cs.seller_id WHERE cs.commerce_id=?1 AND "
        "cs.opened_at >= ?2 AND cs.opened_at < ?3 ORDER BY cs.opened_at DESC LIMIT 1000";
    return write_rows(conn, kSql, Params{std::string(commerce_id), std::string(start), std::string(end)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view ref, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view seller, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(2));
                          // The three cash columns may be NULL and are read as optional, so a
                          // missing count is not reported as 0.
                          TV_TRY_ASSIGN(auto expected, r.opt_number(3));
                          TV_TRY_ASSIGN(auto counted, r.opt_number(4));
                          TV_TRY_ASSIGN(auto gap, r.opt_number(5));
                          w.begin_object();
                          w.key("attendu").opt_number(expected);
                          w.key("compte").opt_number(counted);
                          w.key("ecart").opt_number(gap);
                          w.key("ref").string(ref);
                          w.key("statut").string(status);
                          w.key("vendeur").string(seller);
                          w.end_object();
                          return {};
                      });
}

// Starts from 0, so an empty series or one with no positive value gives 0, which shown_amount
// turns into zeros. NaN entries are skipped: {3, NaN, 7} gives 7.
double series_max(std::span<const double> values) {
    double max = 0;
    for (double v : values)
        if (!std::isnan(v) && v > max) max = v;
    return max;
}

// Same rule over the amounts of dated entries, for the trend and daily cash series.
double series_max(std::span<const reports::DailyAmount> days) {
    double max = 0;
    for (const reports::DailyAmount& d : days)
        if (!std::isnan(d.amount) && d.amount > max) max = d.amount;
    return max;
}

}  // namespace tarveno::read

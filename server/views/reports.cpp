#include "server/views/reports.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"
#include "server/views/written.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

template <class T, class Map>
json map_rows(std::span<const T> rows, Map map) {
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(rows.size());
    for (const T& row : rows) list.push_back(map(row));
    return list;
}

// The list that `write` writes, as a value (the mappers cannot fail).
template <class Write>
json written_list(Write write) {
    std::string out;
    JsonWriter w(out);
    write(w);
    return json::parse(out, nullptr, /*allow_exceptions=*/false);
}

// Hidden amounts keep the shape of their series: thousandths of its maximum,
// rounded half away from zero.
double shown_amount(double value, bool can_view_reports, double series_max) {
    if (can_view_reports) return value;
    if (!(series_max > 0)) return 0.0;
    return std::round(value / series_max * 1000.0);
}

}  // namespace

void write_product_report_rows(std::span<const ProductReportRow> rows, JsonWriter& w) {
    w.begin_array();
    for (const ProductReportRow& r : rows) {
        w.begin_object();
        w.key("ca").number(r.revenue);
        w.key("categorie").string(r.category);
        w.key("code").string(r.product_code);
        w.key("marge").number(r.margin);
        w.key("produit").string(r.product_name);
        w.key("qte").number(r.qty);
        w.key("retours_montant").number(r.refunded);
        w.key("retours_qte").number(r.returned_qty);
        w.key("tickets").integer(r.tickets);
        w.end_object();
    }
    w.end_array();
}

json read_product_report_rows(std::span<const ProductReportRow> rows) {
    return written_list([&](JsonWriter& w) { write_product_report_rows(rows, w); });
}

void write_product_detail_rows(std::span<const ProductSaleLine> lines, JsonWriter& w) {
    w.begin_array();
    for (const ProductSaleLine& l : lines) {
        w.begin_object();
        w.key("client").string(l.client_name);
        w.key("date").string(l.sold_at);
        w.key("paiements").opt_string(l.payment_modes);
        w.key("prix_unitaire").number(l.unit_price);
        w.key("qte").number(l.qty);
        w.key("ref").string(l.sale_ref);
        w.key("remise").number(l.discount);
        w.key("statut").string(l.sale_state);
        w.key("total").number(l.line_total);
        w.key("unite").opt_string(l.unit_name);
        w.key("vendeur").string(l.seller_name);
        w.end_object();
    }
    w.end_array();
}

json read_product_detail_rows(std::span<const ProductSaleLine> lines) {
    return written_list([&](JsonWriter& w) { write_product_detail_rows(lines, w); });
}

void write_product_return_rows(std::span<const ProductReturnLine> lines, JsonWriter& w) {
    w.begin_array();
    for (const ProductReturnLine& l : lines) {
        w.begin_object();
        w.key("date").string(l.returned_at);
        w.key("montant").number(l.refund);
        w.key("motif").string(l.reason);
        w.key("qte").number(l.qty);
        w.key("ref").string(l.sale_ref);
        w.end_object();
    }
    w.end_array();
}

json read_product_return_rows(std::span<const ProductReturnLine> lines) {
    return written_list([&](JsonWriter& w) { write_product_return_rows(lines, w); });
}

void write_seller_report_rows(std::span<const SellerReportRow> rows, JsonWriter& w) {
    w.begin_array();
    for (const SellerReportRow& r : rows) {
        w.begin_object();
        w.key("ca").number(r.revenue);
        w.key("marge").number(r.margin);
        w.key("tickets").integer(r.tickets);
        w.key("vendeur").string(r.account_name.empty() ? std::string_view("—")
                                                       : std::string_view(r.account_name));
        w.end_object();
    }
    w.end_array();
}

json read_seller_report_rows(std::span<const SellerReportRow> rows) {
    return written_list([&](JsonWriter& w) { write_seller_report_rows(rows, w); });
}

json read_top_product_rows(std::span<const TopProduct> rows) {
    return map_rows(rows, [](const TopProduct& r) {
        json o = json::object();
        o["produit"] = r.name;
        o["qte"] = json_float(r.qty);
        o["ca"] = json_float(r.revenue);
        return o;
    });
}

json read_payment_mode_totals(std::span<const PaymentModeTotal> rows) {
    return map_rows(rows, [](const PaymentModeTotal& r) {
        json o = json::object();
        o["mode"] = r.mode;
        o["total"] = json_float(r.total);
        o["nombre"] = r.count;
        return o;
    });
}

json read_daily_total_rows(std::span<const DayTotal> days) {
    return map_rows(days, [](const DayTotal& d) {
        json o = json::object();
        o["jour"] = d.day;
        o["total"] = json_float(d.total);
        return o;
    });
}

json read_category_revenue_rows(std::span<const CategoryRevenue> rows) {
    return map_rows(rows, [](const CategoryRevenue& r) {
        json o = json::object();
        o["categorie"] = r.category;
        o["ca"] = json_float(r.revenue);
        return o;
    });
}

json read_low_stock_rows(std::span<const LowStockProduct> rows) {
    return map_rows(rows, [](const LowStockProduct& r) {
        json o = json::object();
        o["nom"] = r.name;
        o["stock"] = json_float(r.stock);
        o["stock_min"] = json_float(r.stock_min);
        return o;
    });
}

json read_trend_day_rows(std::span<const DayTotal> days, bool can_view_reports, double series_max) {
    return map_rows(days, [&](const DayTotal& d) {
        json o = json::object();
        o["jour"] = d.day;
        o["total"] = json_float(shown_amount(d.total, can_view_reports, series_max));
        return o;
    });
}

json read_daily_cash_values(std::span<const DayTotal> days, bool can_view_reports, double series_max) {
    return map_rows(days, [&](const DayTotal& d) {
        return json_float(shown_amount(d.total, can_view_reports, series_max));
    });
}

json read_hourly_sales_values(std::span<const double> hours, bool can_view_reports, double series_max) {
    return map_rows(hours,
                    [&](double v) { return json_float(shown_amount(v, can_view_reports, series_max)); });
}

json read_dashboard_top_product_rows(std::span<const TopProduct> rows, bool can_view_reports) {
    return map_rows(rows, [&](const TopProduct& r) {
        json o = json::object();
        o["nom"] = r.name;
        o["qte"] = json_float(r.qty);
        o["montant"] = can_view_reports ? json_float(r.revenue) : json(nullptr);
        return o;
    });
}

Status write_cash_report_rows(db::Connection& conn, std::string_view commerce_id, std::string_view start,
                              std::string_view end, JsonWriter& w) {
    static constexpr std::string_view kSql =
        "SELECT cs.ref, COALESCE(a.name,'—') AS vendeur, cs.status, cs.expected_cash, cs.counted_cash, cs.gap "
        "FROM cash_sessions cs LEFT JOIN accounts a ON a.id = cs.seller_id WHERE cs.commerce_id=?1 AND "
        "cs.opened_at >= ?2 AND cs.opened_at < ?3 ORDER BY cs.opened_at DESC LIMIT 1000";
    return write_rows(conn, kSql, Params{std::string(commerce_id), std::string(start), std::string(end)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view ref, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view seller, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(2));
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

Result<json> read_cash_report_rows(db::Connection& conn, std::string_view commerce_id, std::string_view start,
                                   std::string_view end) {
    return written_value(
        [&](JsonWriter& w) { return write_cash_report_rows(conn, commerce_id, start, end, w); });
}

double series_max(std::span<const double> values) {
    double max = 0;
    for (double v : values)
        if (!std::isnan(v) && v > max) max = v;
    return max;
}

double series_max(std::span<const DayTotal> days) {
    double max = 0;
    for (const DayTotal& d : days)
        if (!std::isnan(d.total) && d.total > max) max = d.total;
    return max;
}

}  // namespace tarveno::read

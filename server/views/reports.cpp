#include "server/views/reports.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"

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

// Hidden amounts keep the shape of their series: thousandths of its maximum,
// rounded half away from zero.
double shown_amount(double value, bool can_view_reports, double series_max) {
    if (can_view_reports) return value;
    if (!(series_max > 0)) return 0.0;
    return std::round(value / series_max * 1000.0);
}

}  // namespace

json read_product_report_rows(std::span<const ProductReportRow> rows) {
    return map_rows(rows, [](const ProductReportRow& r) {
        json o = json::object();
        o["produit"] = r.product_name;
        o["qte"] = json_float(r.qty);
        o["ca"] = json_float(r.revenue);
        o["marge"] = json_float(r.margin);
        o["retours_qte"] = json_float(r.returned_qty);
        o["retours_montant"] = json_float(r.refunded);
        o["code"] = r.product_code;
        o["categorie"] = r.category;
        o["tickets"] = r.tickets;
        return o;
    });
}

json read_product_detail_rows(std::span<const ProductSaleLine> lines) {
    return map_rows(lines, [](const ProductSaleLine& l) {
        json o = json::object();
        o["date"] = l.sold_at;
        o["ref"] = l.sale_ref;
        o["client"] = l.client_name;
        o["vendeur"] = l.seller_name;
        o["qte"] = json_float(l.qty);
        o["unite"] = json_opt_text(l.unit_name);
        o["prix_unitaire"] = json_float(l.unit_price);
        o["remise"] = json_float(l.discount);
        o["total"] = json_float(l.line_total);
        o["statut"] = l.sale_state;
        o["paiements"] = json_opt_text(l.payment_modes);
        return o;
    });
}

json read_product_return_rows(std::span<const ProductReturnLine> lines) {
    return map_rows(lines, [](const ProductReturnLine& l) {
        json o = json::object();
        o["date"] = l.returned_at;
        o["ref"] = l.sale_ref;
        o["qte"] = json_float(l.qty);
        o["montant"] = json_float(l.refund);
        o["motif"] = l.reason;
        return o;
    });
}

json read_seller_report_rows(std::span<const SellerReportRow> rows) {
    return map_rows(rows, [](const SellerReportRow& r) {
        json o = json::object();
        o["vendeur"] = r.account_name.empty() ? std::string("—") : r.account_name;
        o["tickets"] = r.tickets;
        o["ca"] = json_float(r.revenue);
        o["marge"] = json_float(r.margin);
        return o;
    });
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

Result<json> read_cash_report_rows(db::Connection& conn, std::string_view commerce_id, std::string_view start,
                                   std::string_view end) {
    static constexpr std::string_view kSql =
        "SELECT cs.ref, COALESCE(a.name,'—') AS vendeur, cs.status, cs.expected_cash, cs.counted_cash, cs.gap "
        "FROM cash_sessions cs LEFT JOIN accounts a ON a.id = cs.seller_id WHERE cs.commerce_id=?1 AND "
        "cs.opened_at >= ?2 AND cs.opened_at < ?3 ORDER BY cs.opened_at DESC LIMIT 1000";
    return read_rows(conn, kSql, Params{std::string(commerce_id), std::string(start), std::string(end)},
                     [](const Row& r) -> Result<json> {
                         json o = json::object();
                         TV_TRY_ASSIGN(o["ref"], r.text(0));
                         TV_TRY_ASSIGN(o["vendeur"], r.text(1));
                         TV_TRY_ASSIGN(o["statut"], r.text(2));
                         TV_TRY_ASSIGN(auto expected, r.opt_number(3));
                         TV_TRY_ASSIGN(auto counted, r.opt_number(4));
                         TV_TRY_ASSIGN(auto gap, r.opt_number(5));
                         o["attendu"] = json_opt_float(expected);
                         o["compte"] = json_opt_float(counted);
                         o["ecart"] = json_opt_float(gap);
                         return o;
                     });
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

#include "server/routes/reports.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/commerce/periods.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/period_report.hpp"
#include "core/reports/product_reports.hpp"
#include "core/reports/windows.hpp"
#include "records/queries.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"
#include "server/views/reports.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

ApiResult<Response> dashboard_route(AppState& state, const Request& req);
ApiResult<Response> period_report_route(AppState& state, const Request& req);
ApiResult<Response> product_report_route(AppState& state, const Request& req);
ApiResult<Response> product_detail_route(AppState& state, const Request& req);
ApiResult<Response> product_returns_route(AppState& state, const Request& req);
ApiResult<Response> sellers_report_route(AppState& state, const Request& req);
ApiResult<Response> cash_report_route(AppState& state, const Request& req);

}  // namespace

std::vector<Route> reports_routes() {
    return {
        {.method = "GET", .path = "/api/tableau-de-bord", .handler = &dashboard_route, .blocking = true},
        {.method = "GET", .path = "/api/rapports", .handler = &period_report_route, .blocking = true},
        {.method = "GET", .path = "/api/rapports/produits", .handler = &product_report_route},
        {.method = "GET", .path = "/api/rapports/produits/detail", .handler = &product_detail_route},
        {.method = "GET", .path = "/api/rapports/produits/retours", .handler = &product_returns_route},
        {.method = "GET", .path = "/api/rapports/vendeurs", .handler = &sellers_report_route},
        {.method = "GET", .path = "/api/rapports/caisse", .handler = &cash_report_route},
    };
}

namespace {

constexpr std::string_view kDefaultPeriod = "30d";

// The long reports run on the blocking pool; a computation that throws is
// logged and answered without a support reference.
template <class Work>
ApiResult<Response> blocking_task(Work work) {
    try {
        return work();
    } catch (const std::exception& e) {
        log_line("bloquant", std::string("tâche interrompue : ") + e.what());
    } catch (...) {
        log_line("bloquant", "tâche interrompue : exception inconnue");
    }
    return api_fail(500, "Traitement interrompu. Réessayez.");
}

std::vector<read::DayTotal> day_totals(const std::vector<reports::DailyAmount>& days) {
    std::vector<read::DayTotal> out;
    out.reserve(days.size());
    for (const auto& d : days) out.push_back({d.day, d.amount});
    return out;
}

std::vector<read::TopProduct> top_rows(const std::vector<reports::TopProduct>& rows) {
    std::vector<read::TopProduct> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.name, r.qty, r.revenue});
    return out;
}

json gated(bool shown, json value) {
    return shown ? std::move(value) : json(nullptr);
}

ApiResult<Response> dashboard_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    return blocking_task([&]() -> ApiResult<Response> {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        const bool reports =
            has_permission(conn, member.membership_id, member.role, PermissionKey::ViewReports);
        const bool treasury =
            has_permission(conn, member.membership_id, member.role, PermissionKey::ViewTreasury) ||
            has_permission(conn, member.membership_id, member.role, PermissionKey::TreasuryTransfers);
        TV_TRY_ASSIGN(reports::DashboardData d, reports::dashboard(conn, member));
        int64_t conflicts = 0;
        if (has_permission(conn, member.membership_id, member.role, PermissionKey::EditSettings)) {
            // A count that cannot be read shows no conflict.
            conflicts = read::count_open_conflicts(conn, member.commerce_id).value_or(0);
        }

        auto trend = day_totals(d.daily_sales);
        auto received = day_totals(d.daily_received);
        std::vector<read::LowStockProduct> low;
        for (const auto& p : d.low_stock) low.push_back({p.name, p.stock, p.stock_min});
        auto top = top_rows(d.top_products);

        json o = json::object();
        o["caisses_expected"] = gated(treasury, read::json_float(d.expected_cash));
        o["caisses_ouvertes"] = d.open_sessions;
        o["conflits_ouverts"] = conflicts;
        o["creances"] = gated(reports, read::json_float(d.customer_credits));
        o["dettes"] = gated(reports, read::json_float(d.supplier_debts));
        o["encaisse_jour"] = read::read_daily_cash_values(received, reports, read::series_max(received));
        o["hier"] = gated(reports, read::json_float(d.yesterday_total));
        o["jours_restants"] = gated(reports, json(d.days_left_in_month));
        o["mois_ca"] = gated(reports, read::json_float(d.month_total));
        o["mois_encaisse"] = gated(reports, read::json_float(d.month_received));
        o["nb_produits"] = d.product_count;
        o["objectif"] = gated(reports, read::json_float(d.month_goal));
        o["peut_rapports"] = reports;
        o["peut_tresorerie"] = treasury;
        o["premier_ticket"] = gated(reports, json_opt_text(d.first_sale_at));
        o["produits_sous_seuil"] = d.low_stock_count;
        o["stock_surveiller"] = read::read_low_stock_rows(low);
        o["tendance"] = read::read_trend_day_rows(trend, reports, read::series_max(trend));
        o["top_produits"] = read::read_dashboard_top_product_rows(top, reports);
        o["tresorerie"] = gated(treasury, read::json_float(d.treasury_balance));
        o["valeur_stock"] = gated(reports, read::json_float(d.stock_value));
        o["ventes_heure"] = read::read_hourly_sales_values(d.hourly_sales, reports,
                                                           read::series_max(std::span(d.hourly_sales)));
        o["ventes_jour_nb"] = gated(reports, json(d.today_count));
        o["ventes_jour_total"] = gated(reports, read::json_float(d.today_total));
        return Response::json(200, dump_json(o));
    });
}

ApiResult<Response> period_report_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    return blocking_task([&]() -> ApiResult<Response> {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(reports::PeriodReport r,
                      reports::period_report(*lease, member, periode, query.from, query.to));
        std::vector<read::PaymentModeTotal> payments;
        for (const auto& p : r.payments_by_mode) payments.push_back({p.mode, p.total, p.count});
        std::vector<read::CategoryRevenue> categories;
        for (const auto& c : r.category_revenue) categories.push_back({c.category, c.revenue});
        auto days = day_totals(r.daily_net_sales);
        auto top = top_rows(r.top_products);

        json o = json::object();
        o["achats"] = read::json_float(r.purchases_total);
        o["achats_dette"] = read::json_float(r.purchases_unpaid);
        o["ca"] = read::json_float(r.net_revenue);
        o["caisse_attendue"] = read::json_float(r.expected_cash);
        o["encaisse"] = read::json_float(r.received);
        o["marge"] = read::json_float(r.margin);
        o["nb_ventes"] = r.sale_count;
        o["paiements"] = read::read_payment_mode_totals(payments);
        o["par_categorie"] = read::read_category_revenue_rows(categories);
        o["par_jour"] = read::read_daily_total_rows(days);
        o["periode"] = periode;
        o["stock_critique_nb"] = r.low_stock_count;
        o["stock_valeur"] = read::json_float(r.stock_value);
        o["top_produits"] = read::read_top_product_rows(top);
        return Response::json(200, dump_json(o));
    });
}

ApiResult<Response> product_report_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    JsonWriter w(body);
    w.begin_object();
    {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(auto rows, reports::product_report(*lease, member, periode, query.from, query.to));
        std::vector<read::ProductReportRow> list;
        list.reserve(rows.size());
        for (const auto& r : rows) {
            read::ProductReportRow v;
            v.product_id = r.product_id.value_or("");
            v.product_name = r.name;
            v.product_code = r.code;
            v.category = r.category;
            v.qty = r.qty;
            v.revenue = r.revenue;
            v.margin = r.margin;
            v.returned_qty = r.returned_qty;
            v.refunded = r.returned_amount;
            v.tickets = r.tickets;
            list.push_back(std::move(v));
        }
        w.key("periode").string(periode);
        w.key("produits");
        read::write_product_report_rows(list, w);
    }
    w.end_object();
    return Response::json(200, std::move(body));
}

ApiResult<Response> product_detail_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    JsonWriter w(body);
    w.begin_object();
    {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(auto rows, reports::product_detail_report(*lease, member, query.produit.value_or(""),
                                                                periode, query.from, query.to));
        std::vector<read::ProductSaleLine> lines;
        lines.reserve(rows.size());
        for (const auto& r : rows) {
            read::ProductSaleLine l;
            l.sold_at = r.date;
            l.sale_ref = r.sale_ref;
            l.client_name = r.client;
            l.seller_name = r.seller;
            l.sale_state = r.state;
            l.qty = r.qty;
            l.unit_price = r.unit_price;
            l.discount = r.discount;
            l.line_total = r.total;
            l.unit_name = r.unit;
            l.payment_modes = r.payments;
            lines.push_back(std::move(l));
        }
        w.key("lignes");
        read::write_product_detail_rows(lines, w);
    }
    w.end_object();
    return Response::json(200, std::move(body));
}

ApiResult<Response> product_returns_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    JsonWriter w(body);
    w.begin_object();
    {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(auto rows, reports::product_returns_report(*lease, member, query.produit.value_or(""),
                                                                 periode, query.from, query.to));
        std::vector<read::ProductReturnLine> lines;
        lines.reserve(rows.size());
        for (const auto& r : rows) lines.push_back({r.created_at, r.sale_ref, r.reason, r.qty, r.refund});
        w.key("lignes");
        read::write_product_return_rows(lines, w);
    }
    w.end_object();
    return Response::json(200, std::move(body));
}

ApiResult<Response> sellers_report_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    JsonWriter w(body);
    w.begin_object();
    {
        auto lease = state.pool->acquire_connection();
        TV_TRY_ASSIGN(auto rows, reports::sellers_report(*lease, member, periode, query.from, query.to));
        std::vector<read::SellerReportRow> list;
        list.reserve(rows.size());
        for (const auto& r : rows) list.push_back({r.account_id, r.name, r.tickets, r.revenue, r.margin});
        w.key("periode").string(periode);
        w.key("vendeurs");
        read::write_seller_report_rows(list, w);
    }
    w.end_object();
    return Response::json(200, std::move(body));
}

ApiResult<Response> cash_report_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, {PermissionKey::ViewReports}));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    JsonWriter writer(body);
    writer.begin_object();
    {
        auto lease = state.pool->acquire_connection();
        auto offset_read = commerce_offset_minutes(*lease, commerce);
        if (!offset_read) return std::unexpected(internal_error(offset_read.error()));
        const int64_t offset = *offset_read;
        reports::ReportWindow w = reports::lenient_report_window(periode, query.from, query.to, offset);
        writer.key("caisse");
        Status rows = read::write_cash_report_rows(*lease, commerce, w.start, w.end, writer);
        if (!rows) return std::unexpected(internal_error(rows.error()));
        writer.key("periode").string(periode);
    }
    writer.end_object();
    return Response::json(200, std::move(body));
}

}  // namespace

}  // namespace tarveno

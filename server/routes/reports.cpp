/*
 * Answers the dashboard and the period, product, seller and cash reports as JSON. The dashboard
 * and the period report build a whole JSON object inside blocking_task, which turns an exception
 * into a logged 500. The other five go through report_route, which decodes the query, checks the
 * member, lends a connection and lets a small lambda write keys straight into the answer text.
 * Permissions act in two ways: a report can be refused outright through the keys given to
 * report_route, or single dashboard figures can be replaced by null.
 */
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

// Declared ahead so that the table below can name the handlers before their definitions.
ApiResult<Response> dashboard_route(AppState& state, const Request& req);
ApiResult<Response> period_report_route(AppState& state, const Request& req);
ApiResult<Response> product_report_route(AppState& state, const Request& req);
ApiResult<Response> product_detail_route(AppState& state, const Request& req);
ApiResult<Response> product_returns_route(AppState& state, const Request& req);
ApiResult<Response> sellers_report_route(AppState& state, const Request& req);
ApiResult<Response> cash_report_route(AppState& state, const Request& req);

}  // namespace

// The two routes flagged blocking are the ones whose handlers use blocking_task. That helper only
// catches exceptions and does not change threads, so the flag is what moves the work off the
// worker; a new long report needs both.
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

// Used only when the query has no periode at all. A period that is present is passed on unchanged,
// whatever its text.
constexpr std::string_view kDefaultPeriod = "30d";

// The long reports run on the blocking pool; a computation that throws is
// logged and answered without a support reference.
template <class Work>
ApiResult<Response> blocking_task(Work work) {
    try {
        // An error returned by the work passes through unchanged, with its own status; only a
        // thrown exception reaches the handlers below.
        return work();
    } catch (const std::exception& e) {
        log_line("bloquant", std::string("tâche interrompue : ") + e.what());
    } catch (...) {
        // Reached for thrown values that do not derive from std::exception and so have no message
        // to log.
        log_line("bloquant", "tâche interrompue : exception inconnue");
    }
    // Both catch branches end here, so the caller gets the same fixed text whatever was thrown;
    // the detail is in the log alone.
    return api_fail(500, "Traitement interrompu. Réessayez.");
}

// What a report written straight into its answer has at hand.
struct ReportCall {
    // The members are references to locals of report_route and to its leased connection. They are
    // valid only while the write callback runs, so a callback must not keep the call or anything
    // that points into it.
    db::Connection& conn;
    const MemberContext& member;
    const records::ReportQuery& query;
    const std::string& periode;  // the query's period, "30d" when absent
};

// A report route answered as one object written straight from its rows: the
// query, then the member holding at least one of `keys` (none: every member),
// then `write(call, JsonWriter&)` writes the object's keys on one pooled
// connection. A failure answers its error and nothing of what was written.
template <class Write>
ApiResult<Response> report_route(AppState& state, const Request& req, const std::vector<PermissionKey>& keys,
                                 Write write) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    // An empty key list lets every member through. Since the query is decoded first, a malformed
    // one is answered before the caller is checked.
    TV_TRY_ASSIGN(MemberContext member, guard_member(state, req.headers, keys));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    std::string body;
    // The writer appends to body, which is declared first and therefore outlives it.
    JsonWriter w(body);
    // The outer braces are written here and after the callback. A callback adds only keys and
    // values, and must close whatever arrays or objects it opened itself, or the closing brace
    // would land at the wrong depth.
    w.begin_object();
    {
        // The inner block limits the lease to the callback: it ends before the object is closed
        // and the response is built, so the pooled connection is not held for that.
        auto lease = state.pool->acquire_connection();
        TV_TRY(write(ReportCall{*lease, member, query, periode}, w));
    }
    w.end_object();
    return Response::json(200, std::move(body));
}

// A hidden value becomes null instead of being left out, so the answer has the same keys for every
// member. With shown false, a figure of 12.5 is sent as null. The argument is evaluated before the
// call, so hiding a figure does not save computing it.
json gated(bool shown, json value) {
    return shown ? std::move(value) : json(nullptr);
}

ApiResult<Response> dashboard_route(AppState& state, const Request& req) {
    // The member is resolved outside blocking_task: a refused caller returns here before this
    // handler takes a connection, and an exception thrown at this point is not covered by the
    // helper's catch.
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    return blocking_task([&]() -> ApiResult<Response> {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        const bool reports =
            has_permission(conn, member.membership_id, member.role, PermissionKey::ViewReports);
        // Either permission is enough to see the treasury figures; the second is looked up only
        // when the first is missing.
        const bool treasury =
            has_permission(conn, member.membership_id, member.role, PermissionKey::ViewTreasury) ||
            has_permission(conn, member.membership_id, member.role, PermissionKey::TreasuryTransfers);
        TV_TRY_ASSIGN(reports::DashboardData d, reports::dashboard(conn, member));
        // This count is never null: it stays 0 for a member without EditSettings, for whom the
        // count is not even read.
        int64_t conflicts = 0;
        if (has_permission(conn, member.membership_id, member.role, PermissionKey::EditSettings)) {
            // A count that cannot be read shows no conflict.
            conflicts = read::count_open_conflicts(conn, member.commerce_id).value_or(0);
        }

        // nlohmann::json keeps object keys sorted by default, so the order of these assignments
        // does not decide the order in the object.
        json o = json::object();
        o["caisses_expected"] = gated(treasury, read::json_float(d.expected_cash));
        // The open sessions, the product count and the low-stock count and rows are sent to every
        // member; they depend on neither flag.
        o["caisses_ouvertes"] = d.open_sessions;
        o["conflits_ouverts"] = conflicts;
        o["creances"] = gated(reports, read::json_float(d.customer_credits));
        o["dettes"] = gated(reports, read::json_float(d.supplier_debts));
        // Series and product lists are not wrapped in gated(): the flag goes into the view
        // function, which receives the rows in either case. The maximum is taken from the same
        // rows, so both arguments must name the same series.
        o["encaisse_jour"] =
            read::read_daily_cash_values(d.daily_received, reports, read::series_max(d.daily_received));
        o["hier"] = gated(reports, read::json_float(d.yesterday_total));
        o["jours_restants"] = gated(reports, json(d.days_left_in_month));
        o["mois_ca"] = gated(reports, read::json_float(d.month_total));
        o["mois_encaisse"] = gated(reports, read::json_float(d.month_received));
        o["nb_produits"] = d.product_count;
        o["objectif"] = gated(reports, read::json_float(d.month_goal));
        // The two flags tell the reader of the answer which group of figures was withheld, since a
        // null alone does not say why it is null.
        o["peut_rapports"] = reports;
        o["peut_tresorerie"] = treasury;
        o["premier_ticket"] = gated(reports, json_opt_text(d.first_sale_at));
        o["produits_sous_seuil"] = d.low_stock_count;
        o["stock_surveiller"] = read::read_low_stock_rows(d.low_stock);
        o["tendance"] = read::read_trend_day_rows(d.daily_sales, reports, read::series_max(d.daily_sales));
        o["top_produits"] = read::read_dashboard_top_product_rows(d.top_products, reports);
        o["tresorerie"] = gated(treasury, read::json_float(d.treasury_balance));
        o["valeur_stock"] = gated(reports, read::json_float(d.stock_value));
        // std::span passes a view of the hourly values, not a copy.
        o["ventes_heure"] = read::read_hourly_sales_values(d.hourly_sales, reports,
                                                           read::series_max(std::span(d.hourly_sales)));
        o["ventes_jour_nb"] = gated(reports, json(d.today_count));
        o["ventes_jour_total"] = gated(reports, read::json_float(d.today_total));
        return Response::json(200, dump_json(o));
    });
}

// Query and member errors return before blocking_task starts. Inside it, a failed period_report
// returns its own error, and no part of the object has been built by then.
ApiResult<Response> period_report_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ReportQuery query, decode_query_string<records::ReportQuery>(req));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    const std::string periode = query.periode.value_or(std::string(kDefaultPeriod));
    return blocking_task([&]() -> ApiResult<Response> {
        auto lease = state.pool->acquire_connection();
        // The period and both bounds are handed over together; this handler does not decide which
        // of them wins.
        TV_TRY_ASSIGN(reports::PeriodReport r,
                      reports::period_report(*lease, member, periode, query.from, query.to));

        json o = json::object();
        o["achats"] = read::json_float(r.purchases_total);
        o["achats_dette"] = read::json_float(r.purchases_unpaid);
        o["ca"] = read::json_float(r.net_revenue);
        o["caisse_attendue"] = read::json_float(r.expected_cash);
        o["encaisse"] = read::json_float(r.received);
        o["marge"] = read::json_float(r.margin);
        o["nb_ventes"] = r.sale_count;
        o["paiements"] = read::read_payment_mode_totals(r.payments_by_mode);
        o["par_categorie"] = read::read_category_revenue_rows(r.category_revenue);
        o["par_jour"] = read::read_daily_total_rows(r.daily_net_sales);
        // Echoes the period after the default was applied, so a request without one reads "30d"
        // here.
        o["periode"] = periode;
        o["stock_critique_nb"] = r.low_stock_count;
        o["stock_valeur"] = read::json_float(r.stock_value);
        o["top_produits"] = read::read_top_product_rows(r.top_products);
        return Response::json(200, dump_json(o));
    });
}

ApiResult<Response> product_report_route(AppState& state, const Request& req) {
    return report_route(state, req, {}, [](const ReportCall& call, JsonWriter& w) -> ApiResult<void> {
        // The rows are read before the first key is written, so a failed query leaves through
        // TV_TRY with only the opening brace in the buffer.
        TV_TRY_ASSIGN(auto rows, reports::product_report(call.conn, call.member, call.periode, call.query.from,
                                                         call.query.to));
        w.key("periode").string(call.periode);
        w.key("produits");
        read::write_product_report_rows(rows, w);
        return {};
    });
}

ApiResult<Response> product_detail_route(AppState& state, const Request& req) {
    return report_route(state, req, {}, [](const ReportCall& call, JsonWriter& w) -> ApiResult<void> {
        // An absent produit is not refused here: it reaches the report as an empty string. The
        // same holds for the returns report below.
        TV_TRY_ASSIGN(auto rows,
                      reports::product_detail_report(call.conn, call.member, call.query.produit.value_or(""),
                                                     call.periode, call.query.from, call.query.to));
        w.key("lignes");
        read::write_product_detail_rows(rows, w);
        return {};
    });
}

ApiResult<Response> product_returns_route(AppState& state, const Request& req) {
    return report_route(state, req, {}, [](const ReportCall& call, JsonWriter& w) -> ApiResult<void> {
        // Takes the same inputs as the detail report and also answers under "lignes", but from
        // different rows and a different row writer.
        TV_TRY_ASSIGN(auto rows,
                      reports::product_returns_report(call.conn, call.member, call.query.produit.value_or(""),
                                                      call.periode, call.query.from, call.query.to));
        w.key("lignes");
        read::write_product_return_rows(rows, w);
        return {};
    });
}

ApiResult<Response> sellers_report_route(AppState& state, const Request& req) {
    return report_route(state, req, {}, [](const ReportCall& call, JsonWriter& w) -> ApiResult<void> {
        TV_TRY_ASSIGN(auto rows, reports::sellers_report(call.conn, call.member, call.periode, call.query.from,
                                                         call.query.to));
        // As in the product report, the period sent back is the one actually used, default
        // included.
        w.key("periode").string(call.periode);
        w.key("vendeurs");
        read::write_seller_report_rows(rows, w);
        return {};
    });
}

// A failed read of this report answers the 500 with a support reference.
ApiResult<Response> cash_report_route(AppState& state, const Request& req) {
    // This is the one report_route caller that names a permission: a member without ViewReports is
    // refused before a connection is leased for the report.
    return report_route(state, req, {PermissionKey::ViewReports},
                        [](const ReportCall& call, JsonWriter& w) -> ApiResult<void> {
                            const std::string& commerce = call.member.commerce_id;
                            // The commerce's offset has to be known first, because the start and
                            // end of the window are derived from it together with the period and
                            // bounds.
                            auto offset = commerce_offset_minutes(call.conn, commerce);
                            if (!offset) return std::unexpected(internal_error(offset.error()));
                            reports::ReportWindow window = reports::lenient_report_window(
                                call.periode, call.query.from, call.query.to, *offset);
                            w.key("caisse");
                            // Rows go from the connection straight into the writer, with no list
                            // in between. A failure can therefore come after "caisse" and some
                            // rows were written; returning the error makes report_route drop that
                            // text.
                            Status rows =
                                read::write_cash_report_rows(call.conn, commerce, window.start, window.end, w);
                            if (!rows) return std::unexpected(internal_error(rows.error()));
                            w.key("periode").string(call.periode);
                            return {};
                        });
}

}  // namespace

}  // namespace tarveno

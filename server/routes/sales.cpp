/*
 * Lists sales, shows one in detail, and creates, cancels or returns them under /api/ventes. The
 * two reads require the ViewSales permission and go through the read:: views, limited to the
 * caller's commerce. The three writes decode their body, resolve the member, lease a connection
 * and then call one sales:: function, in that order. Read failures in the detail answer become
 * internal errors, while failures of the write functions are converted to ApiError.
 */
#include "server/routes/sales.hpp"

#include <nlohmann/json.hpp>

#include "core/commerce/audit.hpp"
#include "core/commerce/currency.hpp"
#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "core/sales/sale_return.hpp"
#include "records/answers.hpp"
#include "records/sales.hpp"
#include "records/frame.hpp"
#include "core/base/json.hpp"
#include "core/auth/permissions.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"
#include "server/http/decode.hpp"
#include "server/routes/list_answer.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"
#include "server/views/inventory.hpp"
#include "server/views/money.hpp"
#include "server/views/parties.hpp"
#include "server/views/products.hpp"
#include "server/views/sales.hpp"
#include "server/views/search.hpp"
#include "records/queries.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

// Declared ahead so that the table can name the handlers before their definitions.
[[nodiscard]] ApiResult<Response> list_sales(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> get_sale_detail(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_sale_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> cancel_sale_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_return_route(AppState& state, const Request& req);

}  // namespace

// /api/ventes and /api/ventes/:id are told apart by pattern, and GET and POST on /api/ventes by
// method. The name after the colon must match the one given to req.param.
std::vector<Route> sales_routes() {
    return {
        {.method = "GET", .path = "/api/ventes", .handler = &list_sales},
        {.method = "GET", .path = "/api/ventes/:id", .handler = &get_sale_detail},
        {.method = "POST", .path = "/api/ventes", .handler = &create_sale_route},
        {.method = "POST", .path = "/api/ventes/:id/annuler", .handler = &cancel_sale_route},
        {.method = "POST", .path = "/api/ventes/:id/retour", .handler = &create_return_route},
    };
}

namespace {

[[nodiscard]] ApiResult<Response> list_sales(AppState& state, const Request& req) {
    auto query = decode_query_string<records::ListQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    // The values are matched to the filter's fields by position: from, to, limit, offset.
    // Reordering the fields of SaleListFilter would change what each value means here.
    read::SaleListFilter filter{query->from, query->to, query->limit, query->offset};
    return guarded_written_list(state, req, {PermissionKey::ViewSales}, "ventes",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) -> Status {
                                    // The tolerance is read for the commerce on the same
                                    // connection, before any row is written, so a failure here
                                    // ends the list without rows.
                                    TV_TRY_ASSIGN(double tolerance, money_tolerance(conn, commerce));
                                    return read::write_sale_rows(conn, commerce, filter, tolerance, w);
                                });
}

[[nodiscard]] ApiResult<Response> get_sale_detail(AppState& state, const Request& req) {
    // The guard returns the commerce id, and every read below is given it. That is what keeps a
    // sale id of another commerce from being shown.
    auto commerce = guard_permission(state, req.headers, {PermissionKey::ViewSales});
    if (!commerce) return std::unexpected(std::move(commerce).error());
    std::string sale_id(req.param("id"));
    // Declared outside the block so that it outlives the lease: the connection is given up before
    // the answer is turned into text.
    json answer = json::object();
    {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        auto tolerance_read = money_tolerance(conn, *commerce);
        if (!tolerance_read) return std::unexpected(internal_error(tolerance_read.error()));
        const double tolerance = *tolerance_read;
        // No header row for this commerce: the sale is not found for this
        // caller; a header that cannot be read is a server error.
        auto header = read::read_sale_header(conn, sale_id, *commerce, tolerance);
        // This test has to come before the general one below, which would otherwise turn a missing
        // sale into a server error. Checking !header first also matters, since error() may only be
        // called when there is no value.
        if (!header && read::is_no_rows_error(header.error())) return api_fail(404, "Vente introuvable.");
        if (!header) return std::unexpected(internal_error(header.error()));
        // Only the header decides between found and not found. From here on a failed read is a
        // server error, even if its cause is a missing row.
        auto lines = read::read_sale_item_rows(conn, sale_id, *commerce);
        if (!lines) return std::unexpected(internal_error(lines.error()));
        auto payments = read::read_sale_payment_rows(conn, sale_id, *commerce);
        if (!payments) return std::unexpected(internal_error(payments.error()));
        // The parts are moved in only after all three reads succeeded, so an answer is never sent
        // with some of them missing.
        answer["entete"] = std::move(*header);
        answer["lignes"] = std::move(*lines);
        answer["paiements"] = std::move(*payments);
    }
    return Response::json(200, dump_json(answer));
}

// POST /api/ventes: one sale, written with its audit line.
ApiResult<Response> create_sale_route(AppState& state, const Request& req) {
    // The body is decoded before the member is resolved, so a malformed body gets its decoding
    // error whoever sends it. Cancel and return keep the same order.
    auto body = decode_body<records::CreateSaleInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    // Leased only after the body and the member are accepted, so a request refused earlier does
    // not take a connection at this step.
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    auto sale = sales::create_sale(conn, *member, *body);
    // The error is converted, not wrapped with internal_error as in the detail read, so a refusal
    // by create_sale is not reported as an internal failure by this handler.
    if (!sale) return std::unexpected(ApiError(std::move(sale).error()));
    return Response::json(200, records::encode(*sale));
}

// POST /api/ventes/:id/annuler
ApiResult<Response> cancel_sale_route(AppState& state, const Request& req) {
    std::string sale_id(req.param("id"));
    auto body = decode_body<records::AnnulerBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    // The sale comes from the path and the reason from the body; the member is passed along with
    // them.
    auto done = sales::cancel_sale(conn, *member, sale_id, body->reason);
    if (!done) return std::unexpected(ApiError(std::move(done).error()));
    // Only success or failure of the cancellation matters here: the value it may carry is not
    // sent, just the confirmation.
    return json_answer(json{{"ok", true}});
}

// POST /api/ventes/:id/retour: the path names the sale, whatever the body says.
ApiResult<Response> create_return_route(AppState& state, const Request& req) {
    std::string sale_id(req.param("id"));
    auto body = decode_body<records::CreateReturnInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    // Must happen before create_return, which receives the body as its only source for the sale
    // id. A body naming sale B, posted to /api/ventes/A/retour, is thus handled as a return on A.
    body->sale_id = sale_id;
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    auto ret = sales::create_return(conn, *member, *body);
    if (!ret) return std::unexpected(ApiError(std::move(ret).error()));
    // Answers the encoded return itself, not the sale it belongs to.
    return Response::json(200, records::encode(*ret));
}

}  // namespace

}  // namespace tarveno

#include "server/routes/quotes.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/sales/quote.hpp"
#include "records/answers.hpp"
#include "records/frame.hpp"
#include "records/queries.hpp"
#include "records/sales.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

namespace {

ApiResult<Response> list_quotes_route(AppState& state, const Request& req);
ApiResult<Response> get_quote_route(AppState& state, const Request& req);
ApiResult<Response> create_quote_route(AppState& state, const Request& req);
ApiResult<Response> update_quote_route(AppState& state, const Request& req);
ApiResult<Response> set_quote_statut_route(AppState& state, const Request& req);
ApiResult<Response> convert_quote_route(AppState& state, const Request& req);
ApiResult<Response> duplicate_quote_route(AppState& state, const Request& req);

}  // namespace

std::vector<Route> quotes_routes() {
    return {
        {.method = "GET", .path = "/api/devis", .handler = &list_quotes_route},
        {.method = "POST", .path = "/api/devis", .handler = &create_quote_route},
        {.method = "GET", .path = "/api/devis/:id", .handler = &get_quote_route},
        {.method = "POST", .path = "/api/devis/:id", .handler = &update_quote_route},
        {.method = "POST", .path = "/api/devis/:id/statut", .handler = &set_quote_statut_route},
        {.method = "POST", .path = "/api/devis/:id/convertir", .handler = &convert_quote_route},
        {.method = "POST", .path = "/api/devis/:id/dupliquer", .handler = &duplicate_quote_route},
    };
}

namespace {

// Resolves the member and runs the operation (which writes its audit line in
// its own transaction) on one pooled connection.
template <class Op>
auto with_member(AppState& state, const Request& req, Op op) -> ApiResult<Response> {
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    auto lease = state.pool->acquire_connection();
    return op(*lease, *member);
}

ApiResult<Response> list_quotes_route(AppState& state, const Request& req) {
    auto query = decode_query_string<records::StatutQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    std::optional<std::string> filter;
    if (query->statut) {
        std::string trimmed = trim_unicode(*query->statut);
        if (!trimmed.empty()) filter = std::move(trimmed);
    }
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto list = sales::list_quotes(conn, m, filter);
        if (!list) return std::unexpected(ApiError(std::move(list).error()));
        return Response::json(200, records::encode_list(*list));
    });
}

ApiResult<Response> get_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto q = sales::get_quote(conn, m, id);
        if (!q) return std::unexpected(ApiError(std::move(q).error()));
        return Response::json(200, records::encode(*q));
    });
}

ApiResult<Response> create_quote_route(AppState& state, const Request& req) {
    auto body = decode_body<records::CreateQuoteInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto q = sales::create_quote(conn, m, *body);
        if (!q) return std::unexpected(ApiError(std::move(q).error()));
        return Response::json(200, records::encode(*q));
    });
}

ApiResult<Response> update_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::CreateQuoteInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto q = sales::update_quote(conn, m, id, *body);
        if (!q) return std::unexpected(ApiError(std::move(q).error()));
        return Response::json(200, records::encode(*q));
    });
}

ApiResult<Response> set_quote_statut_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::DevisStatutBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto done = sales::set_quote_statut(conn, m, id, body->statut);
        if (!done) return std::unexpected(ApiError(std::move(done).error()));
        return json_answer(nlohmann::json{{"ok", true}});
    });
}

ApiResult<Response> convert_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::CreateSaleInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto sale = sales::convert_quote_to_sale(conn, m, id, *body);
        if (!sale) return std::unexpected(ApiError(std::move(sale).error()));
        return Response::json(200, records::encode(*sale));
    });
}

ApiResult<Response> duplicate_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> ApiResult<Response> {
        auto q = sales::duplicate_quote(conn, m, id);
        if (!q) return std::unexpected(ApiError(std::move(q).error()));
        return Response::json(200, records::encode(*q));
    });
}

}  // namespace

}  // namespace tarveno

/*
 * Serves quote reading, writing, status changes, conversion to a sale and duplication under
 * /api/devis. Each handler first takes what it needs from the request, then passes with_member a
 * lambda that receives a connection and the member context. The lambda makes one sales:: call and
 * turns the outcome into the answer. Query and body decoding come before with_member, so a request
 * that cannot be decoded ends there. The handlers share nothing with each other but the AppState
 * they are given.
 */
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
#include "server/routes/member_operation.hpp"

namespace tarveno {

namespace {

// Declared ahead so the route table can stand before the definitions. The unnamed namespace
// reopened further down is the same one, so these names stay local to this translation unit.
ApiResult<Response> list_quotes_route(AppState& state, const Request& req);
ApiResult<Response> get_quote_route(AppState& state, const Request& req);
ApiResult<Response> create_quote_route(AppState& state, const Request& req);
ApiResult<Response> update_quote_route(AppState& state, const Request& req);
ApiResult<Response> set_quote_statut_route(AppState& state, const Request& req);
ApiResult<Response> convert_quote_route(AppState& state, const Request& req);
ApiResult<Response> duplicate_quote_route(AppState& state, const Request& req);

}  // namespace

// The ":id" segment is the name the handlers look up with req.param("id"), so renaming it means
// changing both sides. POST on /api/devis creates, while POST on /api/devis/:id updates.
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

ApiResult<Response> list_quotes_route(AppState& state, const Request& req) {
    auto query = decode_query_string<records::StatutQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    std::optional<std::string> filter;
    // An absent statut and one made only of blanks both leave the filter empty, and list_quotes
    // then receives nullopt. A value such as "  x " is passed on as "x".
    if (query->statut) {
        std::string trimmed = trim_unicode(*query->statut);
        if (!trimmed.empty()) filter = std::move(trimmed);
    }
    // The lambda borrows filter by reference, so it must have run by the time this handler
    // returns.
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto list, sales::list_quotes(conn, m, filter));
        return records::encode_list(list);
    });
}

ApiResult<Response> get_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto q, sales::get_quote(conn, m, id));
        return records::encode(q);
    });
}

ApiResult<Response> create_quote_route(AppState& state, const Request& req) {
    auto body = decode_body<records::CreateQuoteInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto q, sales::create_quote(conn, m, *body));
        return records::encode(q);
    });
}

// Updating decodes the same input type as creation, so a change to CreateQuoteInput affects both
// routes. Which quote is meant comes from the path.
ApiResult<Response> update_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::CreateQuoteInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto q, sales::update_quote(conn, m, id, *body));
        return records::encode(q);
    });
}

ApiResult<Response> set_quote_statut_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::DevisStatutBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    // There is no record to send back here, so this lambda yields a JSON value instead of encoded
    // text. TV_TRY leaves with the error first, so "ok" is sent only after the change succeeded.
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<nlohmann::json> {
        TV_TRY(sales::set_quote_statut(conn, m, id, body->statut));
        return nlohmann::json{{"ok", true}};
    });
}

// The body is a CreateSaleInput, the type POST /api/ventes also decodes, and the answer is the
// resulting sale, not the quote.
ApiResult<Response> convert_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    auto body = decode_body<records::CreateSaleInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto sale, sales::convert_quote_to_sale(conn, m, id, *body));
        return records::encode(sale);
    });
}

// No body is decoded: the path id is the only input, and anything sent in the body has no effect
// in this handler. The answer is the quote that duplicate_quote returns.
ApiResult<Response> duplicate_quote_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& m) -> Result<std::string> {
        TV_TRY_ASSIGN(auto q, sales::duplicate_quote(conn, m, id));
        return records::encode(q);
    });
}

}  // namespace

}  // namespace tarveno

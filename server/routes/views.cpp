/*
 * Serves the read requests as JSON, confined to the commerce that the guard or the caller's
 * identity gives, never to one named in the request. Most handlers hand guarded_list their
 * permission keys, the name of the answer's member and a reader lambda, and it does the rest.
 * Search, catalogue, sale detail and photo have other answers or refusals, so they repeat the same
 * steps by hand: identify the caller, read on a leased connection in an inner scope, and serialize
 * after that scope ends. Handlers return a plain Response, so errors are turned into responses on
 * the spot.
 */
#include "server/routes/views.hpp"

#include <nlohmann/json.hpp>

#include "core/commerce/currency.hpp"
#include "records/frame.hpp"
#include "core/base/json.hpp"
#include "core/auth/permissions.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"
#include "server/http/decode.hpp"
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

using nlohmann::json;

namespace {

// {"<key>": value}, written once the connection has been given back.
Response single_member_answer(std::string_view key, json value) {
    json answer = json::object();
    // The value is moved in, so a long list is not copied; with the key "ventes" and an empty
    // array the body is {"ventes":[]}.
    answer[std::string(key)] = std::move(value);
    return Response::json(200, dump_json(answer));
}

// A list route: the guard, one pooled connection for the reader, then the
// answer under its plural key; a failed read answers the 500 with a support
// reference and nothing of the list.
template <class Read>
Response guarded_list(AppState& state, const Request& req, const std::vector<PermissionKey>& keys,
                      std::string_view key, Read read) {
    // The guard comes first because it both refuses the caller and yields the commerce id that the
    // reader needs. A refused request never leases a connection for the read.
    auto commerce = guard_permission(state, req.headers, keys);
    if (!commerce) return commerce.error().to_response();
    // The lambda is called on the spot so that its end releases the lease while the rows survive
    // in the Result. Taking the lease in the function body instead would keep the connection busy
    // during serialization.
    Result<json> rows = [&] {
        auto lease = state.pool->acquire_connection();
        return read(*lease, *commerce);
    }();
    if (!rows) return internal_error(rows.error()).to_response();
    return single_member_answer(key, std::move(*rows));
}

}  // namespace

Response global_search_route(AppState& state, const Request& req) {
    // The query is decoded before the member is resolved, so a malformed query string is answered
    // with its own error whoever sends it.
    auto query = decode_query_string<records::SearchQuery>(req);
    if (!query) return query.error();
    auto member = require_member(state, req.headers);
    if (!member) return member.error().to_response();
    auto pattern = read::search_pattern(query->q);
    // With no pattern to look for, the search ends here with the empty answer and a 200, before a
    // connection is leased. The dereference of pattern further down relies on this return.
    if (!pattern) return Response::json(200, dump_json(read::empty_search_answer()));
    Result<json> answer = [&] {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        // Here global_search names permissions by text, so each name is first mapped to an index.
        // The closure refers to the leased connection and to member, so it must not be kept beyond
        // the global_search call.
        auto may = [&](std::string_view key) {
            uint8_t index = permission_index(key);
            // An index equal to kPermissionCount is already out of range. Such a name counts as a
            // permission not held, which also keeps the cast below from producing a PermissionKey
            // outside the known ones.
            if (index >= kPermissionCount) return false;
            return has_permission(conn, member->membership_id, member->role,
                                  static_cast<PermissionKey>(index));
        };
        return read::global_search(conn, member->commerce_id, *pattern, may);
    }();
    if (!answer) return internal_error(answer.error()).to_response();
    return Response::json(200, dump_json(*answer));
}

// Does not go through guarded_list because the value from read_catalogue is the whole answer, sent
// without a surrounding member.
Response get_catalogue(AppState& state, const Request& req) {
    auto commerce =
        guard_permission(state, req.headers,
                         {PermissionKey::CreerVente, PermissionKey::VoirStock, PermissionKey::GererProduits});
    if (!commerce) return commerce.error().to_response();
    Result<json> answer = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_catalogue(*lease, *commerce);
    }();
    if (!answer) return internal_error(answer.error()).to_response();
    return Response::json(200, dump_json(*answer));
}

Response list_sales(AppState& state, const Request& req) {
    auto query = decode_query_string<records::ListQuery>(req);
    if (!query) return query.error();
    // The filter is filled by position: from, to, limit, offset. Reordering the fields of
    // SaleListFilter without changing this line could swap bounds silently where the types agree.
    read::SaleListFilter filter{query->from, query->to, query->limit, query->offset};
    return guarded_list(state, req, {PermissionKey::VoirVentes}, "ventes",
                        [&](db::Connection& conn, const std::string& commerce) {
                            // The tolerance is looked up for this commerce on the same connection
                            // as the rows, once per request and not once per sale.
                            double tolerance = money_tolerance(conn, commerce);
                            return read::read_sale_rows(conn, commerce, filter, tolerance);
                        });
}

// Joins three reads into one object: the header under "entete", the items under "lignes" and the
// payments under "paiements". All three use one leased connection and the same sale and commerce
// ids, and the header goes first because it decides whether there is a sale to show.
Response get_sale_detail(AppState& state, const Request& req) {
    auto commerce = guard_permission(state, req.headers, {PermissionKey::VoirVentes});
    if (!commerce) return commerce.error().to_response();
    std::string sale_id(req.param("id"));
    json answer = json::object();
    {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        double tolerance = money_tolerance(conn, *commerce);
        // Whatever stops the header, the sale is not found for this caller.
        auto header = read::read_sale_header(conn, sale_id, *commerce, tolerance);
        if (!header) return Response::text(404, "Vente introuvable.");
        auto lines = read::read_sale_item_rows(conn, sale_id, *commerce);
        // Once the header has been read the sale is known to exist for this caller, so a failure
        // from here on is an internal error and not a 404.
        if (!lines) return internal_error(lines.error()).to_response();
        auto payments = read::read_sale_payment_rows(conn, sale_id, *commerce);
        if (!payments) return internal_error(payments.error()).to_response();
        // The answer is filled only after all three reads have succeeded, so a caller never
        // receives a sale with its items or payments left out because a read failed. The returns
        // above also release the lease, as they leave its scope.
        answer["entete"] = std::move(*header);
        answer["lignes"] = std::move(*lines);
        answer["paiements"] = std::move(*payments);
    }
    return Response::json(200, dump_json(answer));
}

Response list_clients(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::VoirVentes}, "clients",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_client_rows(conn, commerce);
                        });
}

Response list_suppliers(AppState& state, const Request& req) {
    return guarded_list(
        state, req,
        {PermissionKey::GererProduits, PermissionKey::PaiementFournisseur, PermissionKey::VoirTresorerie},
        "fournisseurs", [](db::Connection& conn, const std::string& commerce) {
            return read::read_supplier_rows(conn, commerce);
        });
}

Response list_inventories(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::GererInventaire, PermissionKey::VoirStock}, "inventaires",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_session_rows(conn, commerce);
                        });
}

Response list_inventory_lines(AppState& state, const Request& req) {
    // The id is a local captured by reference, which holds because guarded_list runs the reader
    // before it returns; a reader stored or run later would need its own copy. guarded_list has no
    // "not found" branch: if the reader gives an empty array for an unknown session, the answer is
    // a 200 with {"lignes":[]}.
    std::string session(req.param("id"));
    return guarded_list(state, req, {PermissionKey::GererInventaire, PermissionKey::VoirStock}, "lignes",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_line_rows(conn, session, commerce);
                        });
}

Response get_photo(AppState& state, const Request& req) {
    // This handler works from the caller's identity instead of a list of permission keys; the
    // commerce_id found there is what confines the photo lookup.
    auto caller = resolve_auth_context(state, req.headers);
    if (!caller) return caller.error().to_response();
    std::string_view kind = req.param("kind");
    std::optional<std::string> photo;
    {
        auto lease = state.pool->acquire_connection();
        // The kind comes straight from the path, so it is checked before the reader uses it, and
        // an unknown one gets a 400.
        if (!read::is_photo_kind(kind)) return Response::text(400, "Type d'entité inconnu.");
        photo = read::read_photo_path(*lease, kind, req.param("id"), caller->commerce_id);
    }
    // A record without a photo is not a 404: the empty optional goes through json_opt_text and the
    // answer is still a 200 with a "photo" member.
    return single_member_answer("photo", read::json_opt_text(photo));
}

Response list_stock(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::VoirStock}, "produits",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_rows(conn, commerce);
                        });
}

Response list_product_movements(AppState& state, const Request& req) {
    std::string product(req.param("id"));
    // The commerce is passed beside the product id so that the reader can confine an id chosen by
    // the client to the caller's own commerce. The other lists by id follow the same pattern.
    return guarded_list(state, req, {PermissionKey::VoirStock, PermissionKey::GererProduits}, "mouvements",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_movement_rows(conn, product, commerce);
                        });
}

// Covers the commerce as a whole, while list_account_movements narrows to the account in the path.
// Both ask for the same permission keys and answer under "mouvements", so a change to one set of
// keys probably concerns the other.
Response list_treasury_movements(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::VoirTresorerie, PermissionKey::TransfertsTresorerie},
                        "mouvements", [](db::Connection& conn, const std::string& commerce) {
                            return read::read_treasury_movement_rows(conn, commerce);
                        });
}

Response list_account_movements(AppState& state, const Request& req) {
    std::string account(req.param("id"));
    return guarded_list(state, req, {PermissionKey::VoirTresorerie, PermissionKey::TransfertsTresorerie},
                        "mouvements", [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_account_movement_rows(conn, account, commerce);
                        });
}

Response list_credit_payments(AppState& state, const Request& req) {
    std::string credit(req.param("id"));
    return guarded_list(state, req, {PermissionKey::VoirVentes}, "paiements",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_credit_payment_rows(conn, credit, commerce);
                        });
}

Response list_debt_payments(AppState& state, const Request& req) {
    std::string debt(req.param("id"));
    return guarded_list(
        state, req,
        {PermissionKey::PaiementFournisseur, PermissionKey::VoirTresorerie, PermissionKey::VoirRapports},
        "paiements", [&](db::Connection& conn, const std::string& commerce) {
            return read::read_debt_payment_rows(conn, debt, commerce);
        });
}

// The ":id" and ":kind" names must match the strings that the handlers give to req.param. No two
// rows can match the same path, since they differ in segment count or in a fixed segment:
// "/api/tresorerie/mouvements" has three segments and "/api/tresorerie/:id/mouvements" has four.
// The order of the rows therefore decides nothing.
std::vector<Route> view_routes() {
    return {
        {"GET", "/api/recherche", global_search_route},
        {"GET", "/api/catalogue", get_catalogue},
        {"GET", "/api/ventes", list_sales},
        {"GET", "/api/ventes/:id", get_sale_detail},
        {"GET", "/api/clients", list_clients},
        {"GET", "/api/fournisseurs", list_suppliers},
        {"GET", "/api/inventaires", list_inventories},
        {"GET", "/api/inventaires/:id/lignes", list_inventory_lines},
        {"GET", "/api/photo/:kind/:id", get_photo},
        {"GET", "/api/stock", list_stock},
        {"GET", "/api/produits/:id/mouvements", list_product_movements},
        {"GET", "/api/tresorerie/mouvements", list_treasury_movements},
        {"GET", "/api/tresorerie/:id/mouvements", list_account_movements},
        {"GET", "/api/credits/:id/paiements", list_credit_payments},
        {"GET", "/api/dettes/:id/paiements", list_debt_payments},
    };
}

}  // namespace tarveno

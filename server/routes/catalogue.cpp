#include "server/routes/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "core/commerce/currency.hpp"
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

ApiResult<Response> get_catalogue(AppState& state, const Request& req);
ApiResult<Response> list_stock(AppState& state, const Request& req);
ApiResult<Response> list_product_movements(AppState& state, const Request& req);
ApiResult<Response> list_inventories(AppState& state, const Request& req);
ApiResult<Response> list_inventory_lines(AppState& state, const Request& req);
ApiResult<Response> get_photo(AppState& state, const Request& req);

}  // namespace

std::vector<Route> catalogue_routes() {
    return {
        {.method = "GET", .path = "/api/catalogue", .handler = &get_catalogue},
        {.method = "GET", .path = "/api/stock", .handler = &list_stock},
        {.method = "GET", .path = "/api/produits/:id/mouvements", .handler = &list_product_movements},
        {.method = "GET", .path = "/api/inventaires", .handler = &list_inventories},
        {.method = "GET", .path = "/api/inventaires/:id/lignes", .handler = &list_inventory_lines},
        {.method = "GET", .path = "/api/photo/:kind/:id", .handler = &get_photo},
    };
}

namespace {

ApiResult<Response> get_catalogue(AppState& state, const Request& req) {
    auto commerce =
        guard_permission(state, req.headers,
                         {PermissionKey::CreerVente, PermissionKey::VoirStock, PermissionKey::GererProduits});
    if (!commerce) return std::unexpected(std::move(commerce).error());
    Result<json> answer = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_catalogue(*lease, *commerce);
    }();
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return Response::json(200, dump_json(*answer));
}

ApiResult<Response> list_stock(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::VoirStock}, "produits",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_rows(conn, commerce);
                        });
}

ApiResult<Response> list_product_movements(AppState& state, const Request& req) {
    std::string product(req.param("id"));
    return guarded_list(state, req, {PermissionKey::VoirStock, PermissionKey::GererProduits}, "mouvements",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_movement_rows(conn, product, commerce);
                        });
}

ApiResult<Response> list_inventories(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::GererInventaire, PermissionKey::VoirStock}, "inventaires",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_session_rows(conn, commerce);
                        });
}

ApiResult<Response> list_inventory_lines(AppState& state, const Request& req) {
    std::string session(req.param("id"));
    return guarded_list(state, req, {PermissionKey::GererInventaire, PermissionKey::VoirStock}, "lignes",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_line_rows(conn, session, commerce);
                        });
}

ApiResult<Response> get_photo(AppState& state, const Request& req) {
    auto caller = resolve_auth_context(state, req.headers);
    if (!caller) return std::unexpected(std::move(caller).error());
    std::string_view kind = req.param("kind");
    std::optional<std::string> photo;
    {
        auto lease = state.pool->acquire_connection();
        if (!read::is_photo_kind(kind)) return api_fail(400, "Type d'entité inconnu.");
        photo = read::read_photo_path(*lease, kind, req.param("id"), caller->commerce_id);
    }
    return single_member_answer("photo", read::json_opt_text(photo));
}

}  // namespace

}  // namespace tarveno

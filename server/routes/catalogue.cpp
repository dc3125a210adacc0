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

[[nodiscard]] ApiResult<Response> get_catalogue(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_stock(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_product_movements(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_inventories(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_inventory_lines(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> get_photo(AppState& state, const Request& req);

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

[[nodiscard]] ApiResult<Response> get_catalogue(AppState& state, const Request& req) {
    auto commerce = guard_permission(
        state, req.headers,
        {PermissionKey::CreateSale, PermissionKey::ViewStock, PermissionKey::ManageProducts});
    if (!commerce) return std::unexpected(std::move(commerce).error());
    Result<json> answer = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_catalogue(*lease, *commerce);
    }();
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return Response::json(200, dump_json(*answer));
}

[[nodiscard]] ApiResult<Response> list_stock(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::ViewStock}, "produits",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_rows(conn, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_product_movements(AppState& state, const Request& req) {
    std::string product(req.param("id"));
    return guarded_list(state, req, {PermissionKey::ViewStock, PermissionKey::ManageProducts}, "mouvements",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_stock_movement_rows(conn, product, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_inventories(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::ManageInventory, PermissionKey::ViewStock}, "inventaires",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_session_rows(conn, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_inventory_lines(AppState& state, const Request& req) {
    std::string session(req.param("id"));
    return guarded_list(state, req, {PermissionKey::ManageInventory, PermissionKey::ViewStock}, "lignes",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_inventory_line_rows(conn, session, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> get_photo(AppState& state, const Request& req) {
    auto caller = resolve_auth_context(state, req.headers);
    if (!caller) return std::unexpected(std::move(caller).error());
    std::string_view kind = req.param("kind");
    if (!read::is_photo_kind(kind)) return api_fail(400, "Type d'entité inconnu.");
    Result<std::optional<std::string>> photo = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_photo_path(*lease, kind, req.param("id"), caller->commerce_id);
    }();
    if (!photo) return std::unexpected(internal_error(photo.error()));
    return single_member_answer("photo", json_opt_text(*photo));
}

}  // namespace

}  // namespace tarveno

#include "server/routes/partners.hpp"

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

[[nodiscard]] ApiResult<Response> list_clients(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_suppliers(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_credit_payments(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_debt_payments(AppState& state, const Request& req);

}  // namespace

std::vector<Route> partners_routes() {
    return {
        {.method = "GET", .path = "/api/clients", .handler = &list_clients},
        {.method = "GET", .path = "/api/fournisseurs", .handler = &list_suppliers},
        {.method = "GET", .path = "/api/credits/:id/paiements", .handler = &list_credit_payments},
        {.method = "GET", .path = "/api/dettes/:id/paiements", .handler = &list_debt_payments},
    };
}

namespace {

[[nodiscard]] ApiResult<Response> list_clients(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::ViewSales}, "clients",
                        [](db::Connection& conn, const std::string& commerce) {
                            return read::read_client_rows(conn, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_suppliers(AppState& state, const Request& req) {
    return guarded_list(
        state, req, {PermissionKey::ManageProducts, PermissionKey::PaySuppliers, PermissionKey::ViewTreasury},
        "fournisseurs", [](db::Connection& conn, const std::string& commerce) {
            return read::read_supplier_rows(conn, commerce);
        });
}

[[nodiscard]] ApiResult<Response> list_credit_payments(AppState& state, const Request& req) {
    std::string credit(req.param("id"));
    return guarded_list(state, req, {PermissionKey::ViewSales}, "paiements",
                        [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_credit_payment_rows(conn, credit, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_debt_payments(AppState& state, const Request& req) {
    std::string debt(req.param("id"));
    return guarded_list(
        state, req, {PermissionKey::PaySuppliers, PermissionKey::ViewTreasury, PermissionKey::ViewReports},
        "paiements", [&](db::Connection& conn, const std::string& commerce) {
            return read::read_debt_payment_rows(conn, debt, commerce);
        });
}

}  // namespace

}  // namespace tarveno

#include "server/routes/cash.hpp"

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

[[nodiscard]] ApiResult<Response> list_treasury_movements(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_account_movements(AppState& state, const Request& req);

}  // namespace

std::vector<Route> cash_routes() {
    return {
        {.method = "GET", .path = "/api/tresorerie/mouvements", .handler = &list_treasury_movements},
        {.method = "GET", .path = "/api/tresorerie/:id/mouvements", .handler = &list_account_movements},
    };
}

namespace {

[[nodiscard]] ApiResult<Response> list_treasury_movements(AppState& state, const Request& req) {
    return guarded_list(state, req, {PermissionKey::ViewTreasury, PermissionKey::TreasuryTransfers},
                        "mouvements", [](db::Connection& conn, const std::string& commerce) {
                            return read::read_treasury_movement_rows(conn, commerce);
                        });
}

[[nodiscard]] ApiResult<Response> list_account_movements(AppState& state, const Request& req) {
    std::string account(req.param("id"));
    return guarded_list(state, req, {PermissionKey::ViewTreasury, PermissionKey::TreasuryTransfers},
                        "mouvements", [&](db::Connection& conn, const std::string& commerce) {
                            return read::read_account_movement_rows(conn, account, commerce);
                        });
}

}  // namespace

}  // namespace tarveno

// server/routes/list_answer.hpp
// The shape shared by the list routes: the permission guard, one pooled
// connection for the reader, then the rows under their plural key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "server/app_state.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

// {"<key>": value}, written once the connection has been given back.
inline Response single_member_answer(std::string_view key, nlohmann::json value) {
    nlohmann::json answer = nlohmann::json::object();
    answer[std::string(key)] = std::move(value);
    return Response::json(200, dump_json(answer));
}

// A list route: the guard, one pooled connection for the reader, then the
// answer under its plural key; a failed read answers the 500 with a support
// reference and nothing of the list.
template <class Read>
[[nodiscard]] ApiResult<Response> guarded_list(AppState& state, const Request& req,
                                               const std::vector<PermissionKey>& keys, std::string_view key,
                                               Read read) {
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, keys));
    Result<nlohmann::json> rows = [&] {
        auto lease = state.pool->acquire_connection();
        return read(*lease, commerce);
    }();
    if (!rows) return std::unexpected(internal_error(rows.error()));
    return single_member_answer(key, std::move(*rows));
}

}  // namespace tarveno

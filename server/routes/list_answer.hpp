// server/routes/list_answer.hpp
// The shape shared by the list routes: the permission guard, one pooled
// connection for the reader, then the rows under their plural key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"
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

// A list route whose reader writes its rows straight into the answer:
// `write(conn, commerce, JsonWriter&) -> Status` writes the list, which comes
// out as {"<key>": [...]}. A failed read answers the 500 with a support
// reference and nothing of what was written.
template <class Write>
[[nodiscard]] ApiResult<Response> guarded_written_list(AppState& state, const Request& req,
                                                       const std::vector<PermissionKey>& keys,
                                                       std::string_view key, Write write) {
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, keys));
    std::string body;
    Status written = [&]() -> Status {
        auto lease = state.pool->acquire_connection();
        JsonWriter w(body);
        w.begin_object();
        w.key(key);
        TV_TRY(write(*lease, commerce, w));
        w.end_object();
        return {};
    }();
    if (!written) return std::unexpected(internal_error(written.error()));
    return Response::json(200, std::move(body));
}

}  // namespace tarveno

// server/routes/member_operation.hpp
// The road of a member route once its request is decoded: the member behind
// the request, one pooled connection for the operation, then the answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "server/app_state.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

// The answer of what an operation gives: an answer as it is, a JSON text as
// a 200 JSON answer, a JSON value written by the project's writer.
inline Response operation_answer(Response answer) {
    return answer;
}
inline Response operation_answer(std::string json_text) {
    return Response::json(200, std::move(json_text));
}
inline Response operation_answer(const nlohmann::json& value) {
    return json_answer(value);
}

// Resolves the member (device gate and presence included), runs
// `op(conn, caller)` on one pooled connection and gives the connection back
// before the answer is made; an audit line that the operation writes goes on
// that connection too. The operation returns a Result (a core error answers
// through error_status) or an ApiResult (its error answered as it is) of a
// value that operation_answer takes.
template <class Op>
[[nodiscard]] ApiResult<Response> with_member(AppState& state, const Request& req, Op op) {
    TV_TRY_ASSIGN(MemberContext caller, require_member(state, req.headers));
    auto value = [&] {
        auto lease = state.pool->acquire_connection();
        return op(*lease, std::as_const(caller));
    }();
    if (!value) return std::unexpected(ApiError(std::move(value).error()));
    return operation_answer(std::move(*value));
}

}  // namespace tarveno

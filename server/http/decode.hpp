// server/http/decode.hpp
// Small helpers shared by the route handlers: decoding the body or the query
// string into a record (the decoder's own refusal becomes the answer) and
// writing a JSON answer.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "records/frame.hpp"
#include "server/http/api_error.hpp"
#include "server/http/types.hpp"

namespace tarveno {

template <class R>
[[nodiscard]] ApiResult<R> decode_body(const Request& req) {
    auto type = req.headers.get("content-type");
    auto r = records::decode_json_body<R>(type ? *type : std::string_view{}, req.body);
    if (!r) return std::unexpected(ApiError(r.error()));
    return std::move(*r);
}

template <class R>
[[nodiscard]] ApiResult<R> decode_query_string(const Request& req) {
    std::optional<std::string_view> raw;
    if (!req.query.empty()) raw = req.query;
    auto r = records::decode_query<R>(raw);
    if (!r) return std::unexpected(ApiError(r.error()));
    return std::move(*r);
}

// 200 with the value written by the project's JSON writer.
Response json_answer(const nlohmann::json& value);

}  // namespace tarveno

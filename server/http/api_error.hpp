// server/http/api_error.hpp
// Error answers of the route handlers: ApiError, the one mapping from core
// errors to statuses, and the internal-error answer with its support reference.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "server/http/types.hpp"

namespace tarveno {

namespace records {
struct Refusal;
}

// An HTTP status and a French sentence, answered as a plain-text body. A
// core error converts through error_status, a decoding refusal keeps its own
// status and text, so a handler can pass either straight up with TV_TRY.
struct ApiError {
    uint16_t status = 500;
    std::string message;

    ApiError(uint16_t status, std::string message) : status(status), message(std::move(message)) {}
    ApiError(CoreError error);                 // NOLINT(google-explicit-constructor)
    ApiError(const records::Refusal& refusal);  // NOLINT(google-explicit-constructor)

    Response to_response() const { return Response::text(status, message); }
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> api_fail(uint16_t status, std::string message) {
    return std::unexpected<ApiError>(ApiError{status, std::move(message)});
}

// Auth 401, Permission 403, Validation 400, CommerceBlocked 402 with the
// error's own text; every other kind becomes internal_error.
ApiError error_status(CoreError error);

// The 500 answer with a fresh support reference; the display text goes to the
// log line "[erreur interne] réf=<ref> : <text>" only.
ApiError internal_error(std::string_view display_text);
ApiError internal_error(const CoreError& error);

// The first 8 characters of a fresh UUID in hexadecimal (the support reference).
std::string support_reference();

}  // namespace tarveno


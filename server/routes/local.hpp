// server/routes/local.hpp
// The routes of a shop machine in local mode: the local sign-in with its
// lockout, the sign-in screen's routes, the local commerce creation, and the
// backup download and restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/router.hpp"
#include "server/http/api_error.hpp"

namespace tarveno {

inline constexpr std::string_view kTermsUrl = "https://tarveno.com/conditions.html";
inline constexpr std::string_view kPrivacyUrl = "https://tarveno.com/confidentialite.html";

// The routes of this module, for the route table.
std::vector<Route> local_routes();

[[nodiscard]] ApiResult<Response> local_login(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_local_accounts(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_local_commerces(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> local_logout(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> boot_shell(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> open_allowed_link(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_local_commerce(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> local_cloud_create(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> download_backup(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> restore_backup(AppState& state, const Request& req);

// The server's commerce, else the oldest commerce, else the empty text.
std::string default_local_commerce_id(AppState& state, db::Connection& conn);
// A machine without any account lets anybody create its first commerce;
// otherwise a live local session is needed.
[[nodiscard]] ApiResult<void> require_creation_access(AppState& state, const Headers& headers);

// Equality of two byte strings in a time that depends only on the longer length.
bool same_bytes_constant_time(std::string_view a, std::string_view b);

}  // namespace tarveno

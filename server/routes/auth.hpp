// server/routes/auth.hpp
// The routes of the caller's identity and of the cloud link: who am I, PIN
// provisioning with cloud credentials, the remembered cloud session cookie,
// and, on a shop machine in local mode, the cloud link's status, disconnect,
// confirmation resend, attach by join code and attach finish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/router.hpp"

namespace tarveno {

inline constexpr std::string_view kRefreshCookie = "tarveno_refresh";
inline constexpr int64_t kRefreshCookieSecs = 5'184'000;

// The routes of this module, for the route table. Each may wait on the cloud,
// so each runs on the blocking pool.
std::vector<Route> auth_routes();

[[nodiscard]] ApiResult<Response> who_am_i(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> provision_pin(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> remember_cloud_session(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> restore_cloud_session(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> forget_cloud_session(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> cloud_link_status(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> disconnect_cloud(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> resend_cloud_confirmation(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> attach_by_join_code(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> finish_cloud_attach(AppState& state, const Request& req);

// The Set-Cookie value of the remembered session (empty value and 0 to clear).
std::string refresh_cookie(std::string_view value, int64_t max_age, bool local);
// 8 to 512 bytes of ASCII letters, digits, "-", "_" and ".".
bool is_refresh_token_form(std::string_view token);

}  // namespace tarveno

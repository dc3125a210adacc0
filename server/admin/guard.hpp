// server/admin/guard.hpp
// Who may use the administration console: the platform-administrator guard
// with its two-factor check and enrolment memory, the administrator test
// that other routes ask, and the client origin written in journal texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/api_error.hpp"
#include "server/http/types.hpp"

namespace tarveno::admin {

// Admits a request whose cloud token belongs to a platform administrator
// (with the second factor when that administrator is known to have one).
// Gives the administrator's e-mail as the cloud gives it.
[[nodiscard]] ApiResult<std::string> require_platform_admin(AppState& state, const Headers& headers);
// The same decision from a request's head, writing nothing: no journal row,
// no change of the enrolment memory. The handler that runs once the body is
// in calls require_platform_admin, which writes them once.
[[nodiscard]] ApiResult<void> check_platform_admin(AppState& state, const Headers& headers);

// The root administrators of TARVENO_PLATFORM_ADMINS, read anew at each call, normalised.
std::vector<std::string> platform_admins_from_env();
// Root list first (no database), then the console-added list of the local document.
bool is_platform_admin(AppState& state, const std::string& email);

// (IP of x-forwarded-for up to its first comma, user-agent cut to 160
// characters); either empty when missing or not visible ASCII.
std::pair<std::string, std::string> client_ip_and_browser(const Headers& headers);

}  // namespace tarveno::admin

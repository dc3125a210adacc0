// server/cloud/token.hpp
// Cloud access tokens: their verification against the cloud with the shared
// token cache (an answer is reused for 60 seconds), the resolution of a cloud
// caller's commerce with the on-demand synchronisation, and the unchecked
// reading of one claim of a token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/types.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

// The caller's cloud commerces, e-mail and two-factor state, from the cache
// or from two cloud calls (the user, then the memberships). Refusals: 401
// "Jeton invalide ou expiré." and 401 "Impossible de vérifier vos commerces.".
[[nodiscard]] ApiResult<CloudVerification> verify_cloud_token(AppState& state, std::string_view token);
// Time since the token's cached answer was stored, or nothing.
std::optional<MonoClock::duration> token_cache_age(AppState& state, std::string_view token);
// Whether verify_cloud_token would answer this token from the cache now.
bool token_in_cache(AppState& state, std::string_view token);
void forget_token_cache(AppState& state, std::string_view token);
// The text value of one claim of the token's payload (not verified), or nothing.
std::optional<std::string> jwt_claim(std::string_view token, std::string_view claim);
// A numeric claim of the token's payload (its "exp", say); none when absent
// or not a number.
std::optional<double> jwt_number_claim(std::string_view token, std::string_view claim);

// Steps of caller resolution for a bearer token: verification, the chosen
// commerce (x-commerce-id or the first), the on-demand synchronisation.
[[nodiscard]] ApiResult<AuthContext> resolve_cloud_caller(AppState& state, const Headers& headers,
                                                          const std::string& token);

// Runs the state's synchronisation cycle; without one, fails with a French text.
std::optional<std::string> run_sync_cycle(AppState& state, const std::string& commerce_id,
                                          const std::string& token);

}  // namespace tarveno

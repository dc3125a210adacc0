// server/cloud/member_access.hpp
// The cloud side of member operations: the cloud access token that the member
// routes use for the caller's commerce, and the retry pass of the queued
// cloud-access revocations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "server/app_state.hpp"
#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"
#include "server/http/types.hpp"

namespace tarveno {

// Outside local mode the caller's own bearer token, unchecked. Otherwise (or
// without one) the commerce's stored cloud session, refreshed: the rotated
// refresh token is stored, one refresh at a time per commerce. Nothing when
// there is no cloud client, no stored session, or the refresh fails. Sets no
// link state and logs nothing. No connection is held during the cloud call.
std::optional<std::string> commerce_cloud_token(AppState& state, const Headers& headers,
                                                std::string_view commerce_id);

// One retry pass of the commerce's queued revocations (at most 50) with a
// cloud access token: each one the cloud confirms leaves the queue, each
// failure bumps its entry. Gives the number confirmed, or the error of a
// queue that cannot be read (then the cloud is asked nothing).
[[nodiscard]] Result<size_t> retry_pending_revocations(DbPool& pool, const CloudClient& client,
                                                       std::string_view commerce_id,
                                                       std::string_view access_token);

}  // namespace tarveno

// server/routes/guards.hpp
// Who is calling: the credentials of a request (bearer token, cookies, local
// sessions), the caller and its commerce, the member behind it, the device
// gate and the permission guard of the business routes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "core/auth/hooks.hpp"
#include "server/http/types.hpp"
#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "server/http/api_error.hpp"
#include "server/http/router.hpp"

namespace tarveno {

// ---- Request credentials and local sessions ---------------------------------

inline constexpr std::string_view kLocalSessionCookie = "tarveno_local";
// A local session lives this many whole seconds.
inline constexpr int64_t kLocalSessionSecs = 86400;

// The text after "Bearer " in the first Authorization header (possibly
// empty); nothing when the header is missing, not visible ASCII, or does not
// begin with exactly "Bearer ".
std::optional<std::string> bearer_token(const Headers& headers);
// The value of the named cookie in the first Cookie header, or nothing.
std::optional<std::string> cookie_value(const Headers& headers, std::string_view name);

// The member of the live local session of the request (bearer token, else
// the tarveno_local cookie), with the role that its membership holds now, or
// nothing. Only in local mode. An expired entry is removed, and so is an
// entry whose membership no longer holds the rights that the session was
// signed in with (its role, status or overrides changed, or the membership
// is gone). When those rights cannot be read, the request gets no session
// (the entry stays).
std::optional<MemberContext> find_local_session(AppState& state, const Headers& headers);
// Stores a new session that stands on `rights`, the membership's rights as
// the sign-in's secret check read them: drops the expired sessions first,
// empties the map when more than 4,095 remain, then stores the entry with the
// current instant. The member's role is not kept.
void insert_local_session(AppState& state, const std::string& token, const MemberContext& member,
                          MemberRights rights);
// The same, standing on the rights that the membership holds now (a session
// opened without a sign-in). False, and nothing stored, when there is no
// such membership or its rights cannot be read.
bool insert_local_session(AppState& state, const std::string& token, const MemberContext& member);
// Removes the session of a token, when there is one.
void remove_local_session(AppState& state, const std::string& token);

// ---- Caller resolution -------------------------------------------------------

struct AuthContext {
    std::string commerce_id;
    std::optional<std::string> email;
    std::optional<std::string> token;
};

// A local session, else the server's commerce when authentication is off,
// else the cloud caller of the bearer token.
[[nodiscard]] ApiResult<AuthContext> resolve_auth_context(AppState& state, const Headers& headers);

// Whether resolving the caller of this request may wait on the cloud (a
// token check, an on-demand synchronisation): a bearer token that names no
// live local session, with authentication on and a cloud client present.
// Cheap: the route layer asks it before each request of a route that runs on
// the worker, and sends such a request to the blocking pool.
bool caller_may_wait_on_cloud(AppState& state, const Request& req);

// Who sent a request, from its head, for the body budget and the connection
// ledger: named when it carries a live local session, when authentication is
// off, or when its bearer token verifies with the cloud as that of a member
// of a commerce (from the token cache, or from the cloud itself when
// `may_wait`; the on-demand synchronisation never runs); a stranger
// otherwise. A named caller's key is his account's (the session's account,
// the cloud account's e-mail), so that all his sessions and tokens count
// together. It refuses nothing.
CallerName name_caller_from_head(AppState& state, const Request& req, bool may_wait);

// ---- Member resolution and permission guard ----------------------------------

// The member behind the request, without the device gate.
[[nodiscard]] ApiResult<MemberContext> resolve_member(AppState& state, const Headers& headers);
// resolve_member, then the device gate and the presence refresh.
[[nodiscard]] ApiResult<MemberContext> require_member(AppState& state, const Headers& headers);
// require_member, then at least one of the keys (none: every member passes).
[[nodiscard]] ApiResult<MemberContext> guard_member(AppState& state, const Headers& headers,
                                                    const std::vector<PermissionKey>& keys);
// guard_member, giving the member's commerce id.
[[nodiscard]] ApiResult<std::string> guard_permission(AppState& state, const Headers& headers,
                                                      const std::vector<PermissionKey>& keys);

// ---- Device gate and presence ------------------------------------------------

struct DeviceInfo {
    std::string client_key;
    std::string kind;
    std::string device_label;
};

// The device behind a request: the desktop shell for a "loc-" bearer token,
// else a browser named by x-tarveno-appareil (or by the member's account).
DeviceInfo device_label_from_headers(db::Connection& conn, const Headers& headers,
                                     const MemberContext& member);
// The browser label of a user agent: "Chrome · Windows", "Navigateur", ...
std::string browser_label(std::string_view user_agent);
// Refuses a revoked device; registers an unknown one. Passes at once in local
// mode. A row that cannot be read fails the request (500 with its reference).
[[nodiscard]] ApiResult<void> check_device_access(AppState& state, const Headers& headers,
                                                  const MemberContext& member);
// Keeps the device's row current, writing at most once a minute. Never fails
// the request: a row it cannot read is logged and left as it is.
void touch_device_presence(AppState& state, const Headers& headers, const MemberContext& member);

}  // namespace tarveno

// server/http/device.hpp
// The signed device identifier: each browser gets a long-lived identifier,
// signed with the server's device key and kept in the HttpOnly cookie
// "tarveno_appareil"; the device layer hands it to handlers in the request
// header "x-tarveno-appareil" (with "x-tarveno-appareil-neuve: 1" for a new one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "core/base/db.hpp"
#include "server/http/types.hpp"

namespace tarveno {

enum class DeviceIdOrigin { SignedCookie, ClientHeader, Minted };

struct DeviceId {
    std::string id;
    DeviceIdOrigin origin = DeviceIdOrigin::Minted;
};

// 8 to 64 characters, each a letter, a digit or "-".
bool is_device_id(std::string_view text);

// The key: TARVENO_DEVICE_SECRET trimmed when it has 16 bytes or more, else
// the stored "appareil" secret, created once. Never fails.
std::string device_signing_key(db::Connection& conn);
// HMAC-SHA-256 of the identifier under the key, 64 lower-case hex digits.
std::string sign_device_id(std::string_view key, std::string_view id);
// The identifier of "<id>.<signature>" when the signature is right.
std::optional<std::string> verify_device_id(std::string_view key, std::string_view signed_id);
// True when some commerce holds a non-revoked presence row for "web:" + id.
bool web_device_active(db::Connection& conn, std::string_view id);
DeviceId resolve_device_id(std::string_view key, std::optional<std::string_view> cookie,
                           std::optional<std::string_view> client_header, db::Connection& conn);

// The value of the first cookie with exactly this name in the first Cookie header.
std::optional<std::string> request_cookie(const Headers& headers, std::string_view name);

// The device layer, in two halves around the handler. `enter` rewrites the
// request's device headers (taking and giving back one pooled connection);
// `leave` appends the cookie to the answer when one is due.
struct DeviceStep {
    std::optional<std::string> cookie;  // the whole set-cookie value, when due
};
DeviceStep device_layer_enter(const AppState& state, Request& req);
void device_layer_leave(const DeviceStep& step, Response& res);

}  // namespace tarveno

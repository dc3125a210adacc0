/*
 * Gives each request a device identifier and makes the browser remember it. On entry, the layer
 * drops any device headers the client sent, picks an identifier from the cookie, the client header
 * or a fresh draw, and writes it back into the request. On leaving, it adds the cookie prepared on
 * entry, so the same step must be carried across the handler. Signatures depend on a key from the
 * environment or the database, kept per pooled connection.
 */
#include "server/http/device.hpp"

#include <sodium.h>

#include "core/base/digest.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "server/config.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

namespace {

constexpr std::string_view kSelectKey = "SELECT valeur FROM server_secrets WHERE nom='appareil'";

std::optional<std::string> stored_key(db::Connection& conn) {
    auto r = db::query_text(conn, kSelectKey);
    // A failed query and a missing row look the same to the caller: no key.
    if (!r || !*r) return std::nullopt;
    return **r;
}

// Equality whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    size_t n = std::max(a.size(), b.size());
    // The length difference seeds the result, since missing bytes read as 0: "ab" against "ab"
    // plus a zero byte matches at each position, yet 2 ^ 3 = 1 keeps them unequal.
    unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

bool is_device_id(std::string_view text) {
    if (text.size() < 8 || text.size() > 64) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// The key, and whether it lasts: a key that could not be stored is drawn
// anew for each request, so that no cookie signed with it ever verifies.
std::pair<std::string, bool> signing_key(db::Connection& conn) {
    if (auto env = env_value("TARVENO_DEVICE_SECRET")) {
        std::string trimmed = trim_unicode(*env);
        // A secret that is too short is passed over without an error: 15 bytes fall through to the
        // stored key, 16 are taken.
        if (trimmed.size() >= 16) return {trimmed, true};
    }
    if (auto key = stored_key(conn)) return {*key, true};
    std::string fresh = new_uuid_hex() + new_uuid_hex();
    (void)db::execute(conn, "INSERT OR IGNORE INTO server_secrets (nom, valeur) VALUES ('appareil', ?1)",
                      fresh);
    // Read back instead of returning the fresh key: if another connection inserted first, OR
    // IGNORE kept its row, and both must sign with that one.
    if (auto key = stored_key(conn)) return {*key, true};
    return {fresh, false};
}

}  // namespace

// The caller does not learn whether the key lasts; device_layer_enter calls signing_key itself
// because it must know that before keeping one.
std::string device_signing_key(db::Connection& conn) {
    return signing_key(conn).first;
}

std::string sign_device_id(std::string_view key, std::string_view id) {
    return hmac_sha256_hex(key, id);
}

std::optional<std::string> verify_device_id(std::string_view key, std::string_view signed_id) {
    // An identifier cannot contain a dot, so the first one ends it and the rest is the signature.
    size_t dot = signed_id.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view id = signed_id.substr(0, dot);
    if (!is_device_id(id)) return std::nullopt;
    if (!constant_time_equal(signed_id.substr(dot + 1), sign_device_id(key, id))) return std::nullopt;
    return std::string(id);
}

bool web_device_active(db::Connection& conn, std::string_view id) {
    auto r = db::query_i64(conn,
                           "SELECT EXISTS(SELECT 1 FROM device_presence WHERE client_key = 'web:' || ?1 AND "
                           "revoked_at IS NULL)",
                           id);
    // A failed query counts as not active, so resolve_device_id then ignores the client header.
    return r && *r && **r != 0;
}

// The cookie comes first because its signature ties it to the key; a bare header proves nothing
// and counts only while its presence row is active. A cookie that fails verification is no error,
// the next source is simply tried.
DeviceId resolve_device_id(std::string_view key, std::optional<std::string_view> cookie,
                           std::optional<std::string_view> client_header, db::Connection& conn) {
    if (cookie) {
        if (auto id = verify_device_id(key, *cookie)) return {std::move(*id), DeviceIdOrigin::SignedCookie};
    }
    if (client_header && is_device_id(*client_header) && web_device_active(conn, *client_header))
        return {std::string(*client_header), DeviceIdOrigin::ClientHeader};
    return {new_uuid_text(), DeviceIdOrigin::Minted};
}

std::optional<std::string> request_cookie(const Headers& headers, std::string_view name) {
    auto header = headers.get("cookie");
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    std::string_view rest = *header;
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    // For "a=1; b=2" the first pass tests "a=1" and the second " b=2", trimmed. Only the first "="
    // splits a pair, so "n=x=y" gives "x=y".
    while (true) {
        size_t semi = rest.find(';');
        std::string_view pair_text = trim(rest.substr(0, semi));
        size_t eq = pair_text.find('=');
        if (eq != std::string_view::npos && pair_text.substr(0, eq) == name)
            return std::string(pair_text.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

DeviceStep device_layer_enter(const AppState& state, Request& req) {
    // Handlers take these two headers as this layer's word, so whatever the client sent under
    // those names goes first.
    req.headers.remove("x-tarveno-appareil");
    req.headers.remove("x-tarveno-appareil-neuve");
    std::optional<std::string> cookie = request_cookie(req.headers, "tarveno_appareil");
    std::optional<std::string> client;
    if (auto h = req.headers.get("x-tarveno-client"); h && is_visible_ascii(*h)) client = std::string(*h);

    DeviceStep step;
    DeviceId device;
    {
        ConnLease lease = state.pool->acquire_connection();
        // A lasting key is read once per pooled connection (a restore
        // replaces the connection, and the key with it).
        std::optional<std::string>& kept = lease.device_key();
        // Filled only when the key could not be stored; the connection's slot then stays empty and
        // the next request tries again.
        std::string drawn;
        if (!kept) {
            auto [key, lasting] = signing_key(*lease);
            if (lasting)
                kept = std::move(key);
            else
                drawn = std::move(key);
        }
        const std::string& key = kept ? *kept : drawn;
        device = resolve_device_id(key, cookie, client, *lease);
        // A verified cookie is not sent again, so its 34560000 seconds (400 days) run from the day
        // it was issued.
        if (device.origin != DeviceIdOrigin::SignedCookie) {
            step.cookie = "tarveno_appareil=" + device.id + "." + sign_device_id(key, device.id) +
                          "; HttpOnly; SameSite=Lax; Path=/; Max-Age=34560000";
            // Browsers do not send Secure cookies over plain HTTP, so local mode leaves the
            // attribute out.
            if (!state.local) *step.cookie += "; Secure";
        }
        // `key` may refer to `drawn`, so the wipe has to follow the last signature.
        sodium_memzero(drawn.data(), drawn.size());
    }
    req.headers.set("x-tarveno-appareil", device.id);
    if (device.origin == DeviceIdOrigin::Minted) req.headers.set("x-tarveno-appareil-neuve", "1");
    return step;
}

void device_layer_leave(const DeviceStep& step, Response& res) {
    if (step.cookie) res.headers.add("set-cookie", *step.cookie);
}

}  // namespace tarveno

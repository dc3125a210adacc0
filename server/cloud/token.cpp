#include "server/cloud/token.hpp"

#include <sodium.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/sync/outbox.hpp"
#include "records/frame.hpp"  // records: decode_cloud_value
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"

namespace tarveno {

namespace {

constexpr auto kCacheLife = std::chrono::seconds(60);
constexpr size_t kCacheClearAt = 4096;

int64_t whole_secs(MonoClock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ApiResult<CloudVerification> verify_cloud_token(AppState& state, std::string_view token) {
    const std::string key = sha256_hex(token);
    {
        auto& map = *state.token_cache;
        std::lock_guard lock(map.lock);
        auto it = map.entries.find(key);
        if (it != map.entries.end() && whole_secs(MonoClock::now() - it->second.verified_at) < 60) {
            return it->second.verification;
        }
    }
    if (!state.cloud) return api_fail(401, "Jeton invalide ou expiré.");
    auto user = fetch_cloud_user(*state.cloud, token);
    if (!user) return api_fail(401, "Jeton invalide ou expiré.");
    auto ids = fetch_member_commerce_ids(*state.cloud, token);
    if (!ids) return api_fail(401, "Impossible de vérifier vos commerces.");

    CloudVerification v{std::move(*ids), user->email, mfa_state(*user)};
    {
        auto& map = *state.token_cache;
        std::lock_guard lock(map.lock);
        MonoTime now = MonoClock::now();
        std::erase_if(map.entries, [&](const auto& e) { return now - e.second.verified_at >= kCacheLife; });
        if (map.entries.size() >= kCacheClearAt) map.entries.clear();
        map.entries[key] = CachedVerification{v, now};
    }
    return v;
}

std::optional<MonoClock::duration> token_cache_age(AppState& state, std::string_view token) {
    const std::string key = sha256_hex(token);
    auto& map = *state.token_cache;
    std::lock_guard lock(map.lock);
    auto it = map.entries.find(key);
    if (it == map.entries.end()) return std::nullopt;
    return MonoClock::now() - it->second.verified_at;
}

bool token_in_cache(AppState& state, std::string_view token) {
    auto age = token_cache_age(state, token);
    return age && whole_secs(*age) < 60;
}

void forget_token_cache(AppState& state, std::string_view token) {
    const std::string key = sha256_hex(token);
    auto& map = *state.token_cache;
    std::lock_guard lock(map.lock);
    map.entries.erase(key);
}

namespace {

// The token's payload (its middle part, base64url) read as a JSON object.
std::optional<nlohmann::json> jwt_payload(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = token.substr(first + 1);
    auto second = piece.find('.');
    if (second != std::string_view::npos) piece = piece.substr(0, second);
    while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
    std::string bytes(piece.size() * 3 / 4 + 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), piece.data(),
                          piece.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return std::nullopt;
    }
    bytes.resize(len);
    auto doc = records::decode_cloud_value(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::optional<std::string> jwt_claim(std::string_view token, std::string_view claim) {
    auto doc = jwt_payload(token);
    if (!doc) return std::nullopt;
    auto it = doc->find(claim);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> jwt_number_claim(std::string_view token, std::string_view claim) {
    auto doc = jwt_payload(token);
    if (!doc) return std::nullopt;
    auto it = doc->find(claim);
    if (it == doc->end() || !it->is_number()) return std::nullopt;
    return it->template get<double>();
}

ApiResult<AuthContext> resolve_cloud_caller(AppState& state, const Headers& headers,
                                            const std::string& token) {
    auto verified = verify_cloud_token(state, token);
    if (!verified) return std::unexpected(std::move(verified).error());
    CloudVerification v = std::move(*verified);
    if (v.commerce_ids.empty()) {
        // A cached "no commerce" may be out of date (the account may just have
        // joined one): past 4 whole seconds the cloud is asked again.
        auto age = token_cache_age(state, token);
        if (!age || whole_secs(*age) > 4) {
            forget_token_cache(state, token);
            auto again = verify_cloud_token(state, token);
            if (!again) return std::unexpected(std::move(again).error());
            v = std::move(*again);
        }
        if (v.commerce_ids.empty()) return api_fail(403, "Votre compte n'appartient à aucun commerce.");
    }

    std::string commerce = v.commerce_ids.front();
    if (auto named = headers.get("x-commerce-id"); named && is_visible_ascii(*named)) {
        auto it = std::find(v.commerce_ids.begin(), v.commerce_ids.end(), *named);
        if (it == v.commerce_ids.end()) return api_fail(403, "Accès refusé à ce commerce.");
        commerce = *it;
    }

    // On-demand synchronisation: skipped when the commerce had a successful
    // cycle less than 4 seconds ago and nothing of it waits to be pushed. An
    // outbox that cannot be read fails the request: "nothing pending" would
    // be a guess, and the records it holds would wait unseen. Records that
    // the receiving side refused do not count: they go out again at their
    // own slower pace, and counting them would run a whole cycle at every
    // request for as long as one of them waits.
    if (state.sync_cycle) {
        bool pending = false;
        {
            auto lease = state.pool->acquire_connection();
            auto waiting = sync::has_unrefused_pending_sync_ops(*lease, commerce);
            if (!waiting) return std::unexpected(internal_error(waiting.error()));
            pending = *waiting;
        }
        bool recent = false;
        {
            auto& map = *state.sync_times;
            std::lock_guard lock(map.lock);
            auto it = map.entries.find(commerce);
            recent = it != map.entries.end() && whole_secs(MonoClock::now() - it->second) < 4;
        }
        // A request asks for one cycle at a time: while the commerce's next
        // cycle waits to start, what it would ask is already asked (the
        // caller's account still counts in the turns).
        if ((!recent || pending) && !request_cycle_already_asked(*state.pool, commerce, token)) {
            // The cycle runs on a commerce thread and the request waits for
            // it a short bound at most; what it has not done by then goes on
            // without the request. When another cycle of the commerce is
            // under way, or no commerce thread is free, the request goes on
            // from what the database holds and its cycle runs later (the
            // cycles log that once per cycle); a failed cycle is logged. No
            // time is stored for either, so the next request asks again.
            if (auto error = run_sync_cycle(state, commerce, token)) {
                if (!sync_deferred(*error)) log_raw("[synchro à la demande] " + commerce + " : " + *error);
            } else {
                auto& map = *state.sync_times;
                std::lock_guard lock(map.lock);
                MonoTime now = MonoClock::now();
                std::erase_if(map.entries, [&](const auto& e) { return whole_secs(now - e.second) >= 3600; });
                if (map.entries.size() > 4095) map.entries.clear();
                map.entries[commerce] = now;
            }
        }
    }
    return AuthContext{commerce, v.email, token};
}

std::optional<std::string> run_sync_cycle(AppState& state, const std::string& commerce_id,
                                          const std::string& token) {
    if (!state.sync_cycle) return std::string("synchronisation indisponible sur ce serveur");
    return state.sync_cycle(state, commerce_id, token);
}

}  // namespace tarveno

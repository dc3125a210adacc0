#include "server/routes/local.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/credentials.hpp"
#include "core/auth/login_locks.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "records/records.hpp"
#include "server/cloud/link.hpp"
#include "server/config.hpp"
#include "server/http/decode.hpp"
#include "server/local/link_opener.hpp"
#include "server/routes/guards.hpp"
#include "server/views/local.hpp"

namespace tarveno {

std::vector<Route> local_routes() {
    // The sign-in and the creation run Argon2: they go to the blocking pool.
    return {
        {.method = "POST", .path = "/api/local/login", .handler = &local_login, .blocking = true},
        {.method = "GET", .path = "/api/local/comptes", .handler = &list_local_accounts},
        {.method = "GET", .path = "/api/local/commerces", .handler = &list_local_commerces},
        {.method = "POST", .path = "/api/local/logout", .handler = &local_logout},
        {.method = "GET", .path = "/api/coquille-boot", .handler = &boot_shell},
        {.method = "POST", .path = "/api/local/ouvrir-lien", .handler = &open_allowed_link},
        {.method = "POST",
         .path = "/api/local/commerce/creer-local",
         .handler = &create_local_commerce,
         .blocking = true},
    };
}

namespace {

const char* kLoginOff = "Auth locale désactivée.";
const char* kLocalRequired = "Mode local requis.";

Response ok_answer() {
    return json_answer(nlohmann::json{{"ok", true}});
}

bool non_empty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

std::unexpected<ApiError> too_many(int64_t secs) {
    return api_fail(429, "Trop de tentatives. Réessayez dans " + std::to_string(secs) + " s.");
}

}  // namespace

bool same_bytes_constant_time(std::string_view a, std::string_view b) {
    size_t n = std::max(a.size(), b.size());
    size_t acc = a.size() ^ b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        acc |= static_cast<size_t>(x ^ y);
    }
    return acc == 0;
}

// ---- POST /api/local/login ---------------------------------------------------

ApiResult<Response> local_login(AppState& state, const Request& req) {
    auto body = decode_body<records::LocalLoginBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLoginOff);

    std::optional<std::string> commerce;
    if (non_empty(body->commerce_id)) commerce = body->commerce_id;
    const std::string key = non_empty(body->account_id)   ? *body->account_id
                            : non_empty(body->identifier) ? *body->identifier
                                                          : std::string();
    if (!key.empty()) {
        std::optional<int64_t> stored;
        {
            auto lease = state.pool->acquire_connection();
            stored = check_stored_login_lock(*lease, key);
        }
        if (stored) return too_many(*stored);
    }
    // The memory lock is checked and the attempt counted in one step, before
    // the secret is verified: simultaneous attempts cannot get past the lock.
    auto attempt = state.login_failures->reserve(key);
    if (!attempt) return too_many(attempt.error());

    // The sign-in takes a connection only for its reads: the Argon2 check
    // between them holds none.
    const db::ConnectionLender lend = pool_lender(*state.pool);
    Result<LoginOutput> outcome = fail(CoreError::internal(""));
    if (non_empty(body->account_id) && body->mode == "password") {
        outcome = verify_account_password(lend, *body->account_id, body->secret, commerce);
    } else if (non_empty(body->account_id)) {
        outcome = login_with_pin(lend, *body->account_id, body->secret, commerce);
    } else if (non_empty(body->identifier)) {
        outcome = login_with_password(lend, *body->identifier, body->secret, commerce);
    } else {
        return api_fail(400, "account_id (PIN) ou identifier (mot de passe) requis.");
    }
    const std::string lock_key = login_lock_key(key);

    if (!outcome) {
        uint64_t stored_level;
        {
            auto lease = state.pool->acquire_connection();
            stored_level = stored_login_level(*lease, lock_key);
        }
        std::optional<LoginLockSet> set = attempt->failed(stored_level);
        if (set) {
            auto lease = state.pool->acquire_connection();
            store_login_lock(*lease, lock_key, set->level, set->duration_secs);
        }
        return std::unexpected(ApiError(std::move(outcome).error()));
    }

    attempt->succeeded();
    {
        auto lease = state.pool->acquire_connection();
        clear_stored_login_lock(*lease, lock_key);
    }
    const std::string token = "loc-" + new_uuid_hex();
    const LoginOutput& out = *outcome;
    std::string cloud_state = [&] {
        auto lease = state.pool->acquire_connection();
        return login_cloud_state(*lease, out.commerce_id);
    }();

    nlohmann::json answer = {
        {"account_id", out.account_id},
        {"cloud_etat", cloud_state},
        {"commerce", out.commerce_name},
        {"commerce_id", out.commerce_id},
        {"email", out.email ? nlohmann::json(*out.email) : nlohmann::json(nullptr)},
        {"nom", out.account_name},
        {"pin_a_changer", out.pin_must_change},
        {"role", out.role},
    };
    insert_local_session(state, token,
                         MemberContext{out.account_id, out.membership_id, out.commerce_id, out.role,
                                       out.account_name, out.commerce_name});
    Response res = json_answer(answer);
    res.headers.add("set-cookie", std::string(kLocalSessionCookie) + "=" + token +
                                      "; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400");
    return res;
}

// ---- Sign-in screen ------------------------------------------------------------

std::string default_local_commerce_id(AppState& state, db::Connection& conn) {
    if (!state.commerce_id.empty()) return state.commerce_id;
    auto id = oldest_commerce_id(conn);
    if (id && *id) return **id;
    return {};
}

ApiResult<Response> list_local_accounts(AppState& state, const Request& req) {
    auto query = decode_query_string<records::CommerceIdQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    if (!state.local) return api_fail(404, kLoginOff);
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    std::string commerce =
        non_empty(query->commerce_id) ? *query->commerce_id : default_local_commerce_id(state, conn);
    auto rows = read::read_local_account_rows(conn, commerce);
    if (!rows) return std::unexpected(internal_error(rows.error()));
    return json_answer(nlohmann::json{{"comptes", std::move(*rows)}});
}

ApiResult<Response> list_local_commerces(AppState& state, const Request& req) {
    if (!state.local) return api_fail(404, kLocalRequired);
    auto lease = state.pool->acquire_connection();
    auto rows = read::read_local_commerce_rows(*lease);
    if (!rows) return std::unexpected(internal_error(rows.error()));
    return json_answer(nlohmann::json{{"commerces", std::move(*rows)}});
}

ApiResult<Response> local_logout(AppState& state, const Request& req) {
    if (!state.local) return api_fail(404, kLoginOff);
    std::optional<std::string> token = bearer_token(req.headers);
    if (!token) token = cookie_value(req.headers, kLocalSessionCookie);
    if (token) remove_local_session(state, *token);
    Response res = ok_answer();
    res.headers.add("set-cookie",
                    std::string(kLocalSessionCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    return res;
}

ApiResult<Response> boot_shell(AppState& state, const Request& req) {
    if (!state.local) return api_fail(404, "Indisponible.");
    auto secret = env_value("TARVENO_BOOT_SECRET");
    if (!secret) return api_fail(404, "Pas de secret de démarrage.");
    auto given = req.headers.get("x-boot-secret");
    const char* refused = "Secret de démarrage invalide.";
    if (!given || given->empty()) return api_fail(401, refused);
    for (char c : *given) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return api_fail(401, refused);
    }
    if (!same_bytes_constant_time(*given, *secret)) return api_fail(401, refused);
    return ok_answer();
}

ApiResult<Response> open_allowed_link(AppState& state, const Request& req) {
    auto body = decode_body<records::OuvrirLienBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, "Disponible uniquement sur le poste.");
    std::string url = trim_unicode(body->url);
    if (url != kTermsUrl && url != kPrivacyUrl) {
        log_line("ouvrir-lien", "REFUSÉ (hors liste blanche) : " + url);
        return api_fail(403, "Lien non autorisé.");
    }
    if (auto error = open_link(url)) {
        log_line("ouvrir-lien", "échec d'ouverture de " + url + " : " + *error);
        return api_fail(500, "Impossible d'ouvrir le navigateur sur ce poste.");
    }
    return ok_answer();
}

// ---- Local commerce creation -----------------------------------------------------

ApiResult<void> require_creation_access(AppState& state, const Headers& headers) {
    std::optional<int64_t> count;
    {
        auto lease = state.pool->acquire_connection();
        auto r = count_accounts(*lease);
        if (r && *r) count = **r;
    }
    if (count && *count == 0) return {};
    if (!find_local_session(state, headers)) {
        return api_fail(401, "Connectez-vous à ce poste avant de créer un commerce.");
    }
    return {};
}

ApiResult<Response> create_local_commerce(AppState& state, const Request& req) {
    auto body = decode_body<records::LocalCreateBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalRequired);
    if (auto access = require_creation_access(state, req.headers); !access)
        return std::unexpected(std::move(access).error());

    CreateCommerceInput input;
    input.name = body->name;
    input.currency = body->currency.value_or("GNF");
    input.country_code = body->country_code;
    input.owner_name = body->owner_name;
    input.email = body->email;
    input.phone = body->phone;
    input.password = body->password;
    input.pin = body->pin;
    // The owner's secrets are hashed between two lent steps, holding no connection.
    Result<CreatedCommerce> created = create_commerce(pool_lender(*state.pool), std::move(input));
    if (!created) return std::unexpected(ApiError(std::move(created).error()));

    bool provisioning = false;
    if (body->email) {
        std::string email = trim_unicode(*body->email);
        if (!email.empty()) {
            auto lease = state.pool->acquire_connection();
            set_cloud_pending_email(*lease, created->commerce_id, email);
            provisioning = true;
        }
    }
    return json_answer(nlohmann::json{{"account_id", created->account_id},
                                      {"code_commerce", created->join_code},
                                      {"commerce_id", created->commerce_id},
                                      {"nom", trim_unicode(body->name)},
                                      {"provisioning", provisioning}});
}

}  // namespace tarveno

#include "server/routes/auth.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/credentials.hpp"
#include "core/auth/login_locks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/text_upper.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/commerce.hpp"
#include "core/sync/outbox.hpp"
#include "records/records.hpp"
#include "server/admin/guard.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/token.hpp"
#include "server/cloud/vault.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/http/protection.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/local.hpp"

namespace tarveno {

std::vector<Route> auth_routes() {
    // These routes may wait on the cloud (or on a synchronisation cycle): they
    // run on the blocking pool, never on a worker of the runtime. The two that
    // only resolve their caller run on the worker unless the request carries
    // a cloud token (see caller_may_wait_on_cloud).
    return {
        {.method = "GET", .path = "/api/moi", .handler = &who_am_i},
        {.method = "POST",
         .path = "/api/local/provisionner-pin",
         .handler = &provision_pin,
         .blocking = true},
        {.method = "POST",
         .path = "/api/session/memoriser",
         .handler = &remember_cloud_session,
         .blocking = true},
        {.method = "POST",
         .path = "/api/session/restaurer",
         .handler = &restore_cloud_session,
         .blocking = true},
        {.method = "POST",
         .path = "/api/session/oublier",
         .handler = &forget_cloud_session,
         .blocking = true},
        {.method = "GET", .path = "/api/local/cloud/status", .handler = &cloud_link_status},
        {.method = "POST",
         .path = "/api/local/cloud/disconnect",
         .handler = &disconnect_cloud,
         .blocking = true},
        {.method = "POST",
         .path = "/api/local/cloud/renvoyer-confirmation",
         .handler = &resend_cloud_confirmation,
         .blocking = true},
        {.method = "POST",
         .path = "/api/local/cloud/attach",
         .handler = &attach_by_join_code,
         .blocking = true},
        {.method = "POST",
         .path = "/api/local/cloud/finish",
         .handler = &finish_cloud_attach,
         .blocking = true},
    };
}

namespace {

const char* kLocalSyncOff = "Synchro locale désactivée.";
const char* kLocalRequired = "Mode local requis.";
const char* kLocalAuthOff = "Auth locale désactivée.";

const std::shared_ptr<CloudClient>& cloud_of(AppState& state) {
    // Start-up always builds the client; a state without one (tests of other
    // parts) gets a client with an empty configuration, whose calls fail as
    // an unreachable cloud.
    static const std::shared_ptr<CloudClient> none =
        std::make_shared<CloudClient>(new_cloud_client(CloudConfig{}));
    return state.cloud ? state.cloud : none;
}

// The cloud password checks of the PIN provisioning that may run at once: a
// small share of the blocking pool, and one per client, so that a client who
// floods the route holds one place and leaves the other to everybody else.
constexpr CheckSeats::Limits kProvisioningChecks{.total = 2, .per_client = 1};

}  // namespace

std::string refresh_cookie(std::string_view value, int64_t max_age, bool local) {
    std::string c = std::string(kRefreshCookie) + "=" + std::string(value) +
                    "; HttpOnly; SameSite=Strict; Path=/api/session; Max-Age=" + std::to_string(max_age);
    if (!local) c += "; Secure";
    return c;
}

bool is_refresh_token_form(std::string_view token) {
    if (token.size() < 8 || token.size() > 512) return false;
    for (unsigned char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// ---- GET /api/moi --------------------------------------------------------------

ApiResult<Response> who_am_i(AppState& state, const Request& req) {
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    nlohmann::json permissions = nlohmann::json::array();
    std::optional<std::string> email;
    {
        auto lease = state.pool->acquire_connection();
        for (uint8_t i = 0; i < kPermissionCount; ++i) {
            if (has_permission(*lease, member->membership_id, member->role, static_cast<PermissionKey>(i))) {
                permissions.push_back(std::string(kPermissionKeys[i]));
            }
        }
        auto e = read_account_email(*lease, member->account_id);
        if (e && *e) email = **e;
    }
    bool platform_admin = email && admin::is_platform_admin(state, *email);
    nlohmann::json body = nlohmann::json::object();
    body["id"] = member->account_id;
    body["nom"] = member->account_name;
    body["role"] = member->role;
    body["permissions"] = std::move(permissions);
    body["admin_plateforme"] = platform_admin;
    return json_answer(body);
}

// ---- POST /api/local/provisionner-pin ------------------------------------------

ApiResult<Response> provision_pin(AppState& state, const Request& req) {
    auto body = decode_body<records::ProvisionnerPinBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalAuthOff);
    std::string pin = trim_unicode(body->pin);
    bool digits = pin.size() >= 6;
    for (char c : pin) digits = digits && c >= '0' && c <= '9';
    if (!digits) return api_fail(400, "Le code PIN doit comporter au moins 6 chiffres.");
    std::string email = lower_ascii(trim_unicode(body->email));
    if (email.empty()) return api_fail(400, "E-mail requis.");

    // A client whose check is under way waits for its end as everybody waits
    // when every place is taken: the same answer tells both to come back in
    // a few seconds.
    // A check counts under its connection's address: the route serves local
    // mode only, where no forwarding header is trusted, and a header would
    // let a request name a new client each time.
    auto seat = state.provisioning_checks->take(connection_key(req), kProvisioningChecks);
    if (!seat) return api_fail(503, "Trop de vérifications en cours. Réessayez dans quelques secondes.");

    // The cloud password is the holder's secret: a wrong one counts against
    // the lock of the local account of that e-mail, as a wrong PIN does, and
    // while that account is locked the cloud is not asked at all. One check
    // of an account runs at a time, beside its sign-ins, which never wait for
    // it; its cloud call is bounded.
    const db::ConnectionLender lend = pool_lender(*state.pool);
    Result<std::string> key =
        lend.with([&](db::Connection& conn) { return login_lock_subject(conn, "", email); });
    if (!key) return std::unexpected(internal_error(key.error()));
    auto locked = check_secret_under_lock(
        *state.login_failures, lend, *key,
        [&]() -> Status {
            // A client of its own, for the bound of its time-outs.
            const auto bound = state.provisioning_cloud_bound;
            const CloudClient cloud = new_cloud_client(cloud_of(state)->config, CloudTimeouts{bound, bound});
            auto session = sign_in(cloud, email, body->password);
            if (session) return {};
            // Only the cloud's refusal of the password is a guess; a cloud out
            // of reach or slow, or an e-mail awaiting confirmation, says
            // nothing of it.
            if (session.error() == kCloudCredentialsRefused) return fail(CoreError::auth(session.error()));
            return fail(CoreError::internal(session.error()));
        },
        [](const CoreError& e) { return e.is(ErrorKind::Auth); }, AttemptTurn::lone);
    if (!locked && locked.error().is(ErrorKind::Database)) return std::unexpected(internal_error(locked.error()));
    if (!locked) return api_fail(502, locked.error().text);
    if (*locked) return api_fail(429, login_lock_refusal(**locked));
    auto hash = hash_secret(pin);
    if (!hash) return std::unexpected(ApiError(std::move(hash).error()));

    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    std::string commerce = body->commerce_id && !body->commerce_id->empty()
                               ? *body->commerce_id
                               : default_local_commerce_id(state, conn);
    auto account = find_active_account_by_email(conn, email, commerce);
    if (!account) return std::unexpected(internal_error(account.error()));
    if (!*account) {
        return api_fail(403,
                              "Aucun compte actif à cet e-mail sur cet appareil (l'appareil doit d'abord "
                              "recevoir le commerce).");
    }
    if (auto st = store_pin_hash(conn, **account, *hash); !st) {
        return std::unexpected(internal_error(st.error()));
    }
    return json_answer(nlohmann::json{{"ok", true}, {"account_id", **account}});
}

// ---- remembered cloud session ----------------------------------------------------

namespace {

Response session_answer(const AuthSession& s, bool with_ok, bool local) {
    nlohmann::json body = nlohmann::json::object();
    body["access_token"] = s.access_token;
    body["expires_in"] = s.expires_in.value_or(3600);
    if (with_ok) body["ok"] = true;
    Response r = json_answer(body);
    r.headers.add("set-cookie", refresh_cookie(s.refresh_token, kRefreshCookieSecs, local));
    return r;
}

}  // namespace

ApiResult<Response> remember_cloud_session(AppState& state, const Request& req) {
    auto body = decode_body<records::SessionMemoriserBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    std::string refresh = trim_unicode(body->refresh_token);
    if (!is_refresh_token_form(refresh)) return api_fail(400, "Jeton de session invalide.");
    auto access = bearer_token(req.headers);
    if (!access) return api_fail(401, "Jeton d'accès manquant.");
    const CloudClient& cloud = *cloud_of(state);
    auto user = fetch_cloud_user(cloud, *access);
    if (!user) return api_fail(401, "Jeton d'accès invalide ou expiré.");
    auto fresh = refresh_session(cloud, refresh);
    if (!fresh) {
        log_line("session", "mémorisation refusée (échange impossible) : " + fresh.error());
        return api_fail(401, "Session non mémorisable — reconnectez-vous.");
    }
    auto sub = jwt_claim(fresh->access_token, "sub");
    if (!sub || *sub != user->id) {
        log_line("session", "mémorisation REFUSÉE : jeton d'un autre compte (fixation de session).");
        return api_fail(403, "Ce jeton de session n'est pas le vôtre.");
    }
    return session_answer(*fresh, true, state.local);
}

ApiResult<Response> restore_cloud_session(AppState& state, const Request& req) {
    auto stored = cookie_value(req.headers, kRefreshCookie);
    if (!stored || !is_refresh_token_form(*stored)) return api_fail(401, "Aucune session mémorisée.");
    auto fresh = refresh_session(*cloud_of(state), *stored);
    if (fresh) return session_answer(*fresh, false, state.local);
    // Only a refusal of the session itself ends it. When the cloud cannot be
    // reached or answers badly the cookie stays, so a later try can succeed.
    if (fresh.error() == "session cloud expirée") {
        Response r = Response::text(401, "Session expirée — reconnectez-vous.");
        r.headers.add("set-cookie", refresh_cookie("", 0, state.local));
        return r;
    }
    if (fresh.error() == kNoConnectionText) return api_fail(502, std::string(kNoConnectionText));
    return api_fail(502, "Le cloud est momentanément indisponible (" + fresh.error() + ") : réessayez dans un instant.");
}

ApiResult<Response> forget_cloud_session(AppState& state, const Request& /*req*/) {
    Response r = json_answer(nlohmann::json{{"ok", true}});
    r.headers.add("set-cookie", refresh_cookie("", 0, state.local));
    return r;
}

// ---- cloud link of a local commerce -------------------------------------------------

ApiResult<Response> cloud_link_status(AppState& state, const Request& req) {
    if (!state.local) return api_fail(404, kLocalSyncOff);
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    const std::string& commerce = member->commerce_id;
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    auto email = get_setting_value(conn, "_cloud_email", commerce);
    auto last = get_setting_value(conn, "_cloud_last_sync", commerce);
    std::string cloud_state = get_cloud_state(conn, commerce);
    bool provisioning = has_pending_cloud_email(conn, commerce);
    std::optional<std::string> pending;
    if (provisioning) pending = pending_cloud_email(conn, commerce);
    auto ops = sync::list_pending_sync_ops(conn, commerce, 10000);
    int64_t waiting = ops ? static_cast<int64_t>(ops->size()) : 0;

    nlohmann::json body = nlohmann::json::object();
    body["connecte"] = email.has_value();
    body["derniere_synchro"] = last ? nlohmann::json(*last) : nlohmann::json(nullptr);
    body["email"] = email     ? nlohmann::json(*email)
                    : pending ? nlohmann::json(*pending)
                              : nlohmann::json(nullptr);
    body["en_attente"] = waiting;
    body["etat"] = cloud_state;
    body["provisioning"] = provisioning;
    return json_answer(body);
}

ApiResult<Response> disconnect_cloud(AppState& state, const Request& req) {
    if (!state.local) return api_fail(404, kLocalSyncOff);
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    if (auto allowed =
            require_permission(conn, member->membership_id, member->role, PermissionKey::EditSettings);
        !allowed) {
        return std::unexpected(ApiError(std::move(allowed).error()));
    }
    delete_cloud_link(conn, member->commerce_id);
    append_audit_log(conn, *member, "cloud_disconnect", "Déconnexion de la synchronisation cloud",
                     std::nullopt, std::nullopt);
    return json_answer(nlohmann::json{{"connecte", false}});
}

ApiResult<Response> resend_cloud_confirmation(AppState& state, const Request& req) {
    auto body = decode_body<records::RenvoyerConfirmationBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalRequired);
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    std::string address = trim_unicode(body->email);
    if (address.empty()) {
        auto lease = state.pool->acquire_connection();
        address = pending_cloud_email(*lease, member->commerce_id).value_or("");
    }
    if (address.empty()) return api_fail(400, "Aucune adresse à confirmer pour ce commerce.");
    if (auto sent = resend_signup_confirmation(*cloud_of(state), address); !sent) {
        return api_fail(502, sent.error());
    }
    return json_answer(nlohmann::json{{"email", address}, {"envoye", true}});
}

// ---- attach to a cloud commerce -------------------------------------------------------

namespace {

// The route's own cycle of the commerce, within the request's short bound:
// its failure text, or nothing when it ended well or goes on without the
// route (on a slow line, or after the cycle under way, or once a commerce
// thread frees).
std::optional<std::string> cycle_for_link(AppState& state, const std::string& commerce_id,
                                          const std::string& access_token) {
    auto error = run_sync_cycle(state, commerce_id, access_token);
    if (error && sync_deferred(*error)) return std::nullopt;
    return error;
}

// The time of the last synchronisation goes with the link when the route's
// cycle has ended well and none of the commerce runs or waits.
bool link_stamps_last_sync(AppState& state, const std::string& commerce_id) {
    const CommerceCycleState cycles = commerce_cycle_state(*state.pool, commerce_id);
    return !cycles.under_way && !cycles.last_failed;
}

// Once the link is stored, and only then, the cycle that goes on stamps the
// last synchronisation at its end; one that has ended well meanwhile gets its
// stamp now. A link that could not be stored leaves nothing to stamp.
void stamp_after_link(AppState& state, const std::string& commerce_id, const NewCloudLink& link) {
    if (link.stamp_last_sync) return;
    const StampHandOver handover = stamp_after_commerce_cycle(*state.pool, commerce_id);
    if (handover.cycle_stamps || handover.last_failed) return;
    auto lease = state.pool->acquire_connection();
    set_cloud_last_sync(*lease, commerce_id);
}

}  // namespace

ApiResult<Response> attach_by_join_code(AppState& state, const Request& req) {
    auto body = decode_body<records::CloudAttachBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalSyncOff);
    std::string email = trim_unicode(body->email);
    std::string wanted = upper_unicode(trim_unicode(body->code));
    if (wanted.empty()) return api_fail(400, "Code commerce requis.");

    const CloudClient& cloud = *cloud_of(state);
    auto session = sign_in(cloud, email, body->password);
    if (!session) return api_fail(502, session.error());
    auto ids = fetch_member_commerce_ids(cloud, session->access_token);
    if (!ids) return api_fail(502, "Vérification impossible : " + ids.error());
    std::optional<std::string> matched;
    std::optional<CommerceRecord> own_record;
    for (const auto& id : *ids) {
        auto found = fetch_commerce_record(cloud, session->access_token, id);
        if (found && upper_unicode(trim_unicode(found->join_code)) == wanted) {
            matched = id;
            own_record = std::move(found);
            break;
        }
    }
    if (!matched) return api_fail(403, "Code commerce incorrect (ou ce compte n'a pas accès à ce commerce).");

    // The download runs on the commerce's thread; on a slow line the route
    // waits for it a short bound only, and the rest goes on without it.
    if (auto error = cycle_for_link(state, *matched, session->access_token))
        return api_fail(502, "Téléchargement du commerce : " + *error);
    // The route answers only for what it stored: the commerce, its link and
    // its audit row. Without the commerce's row yet, its own record (read for
    // the join code) makes it.
    auto read_name = [&]() -> Result<std::optional<std::string>> {
        auto lease = state.pool->acquire_connection();
        return read_commerce_name(*lease, *matched);
    };
    Result<std::optional<std::string>> name = read_name();
    if (!name) return std::unexpected(internal_error(name.error()));
    if (!*name) {
        if (auto applied = apply_commerce_record(*state.pool, own_record->record); !applied)
            return api_fail(502, "Téléchargement du commerce : " + applied.error());
        name = read_name();
        if (!name) return std::unexpected(internal_error(name.error()));
        if (!*name)
            return api_fail(502, "Téléchargement du commerce : le commerce " + *matched +
                                     " n'a pas pu être enregistré sur ce poste");
    }
    const std::string shown = name->value_or("");

    NewCloudLink link{.email = email,
                      .refresh_token = session->refresh_token,
                      .stamp_last_sync = link_stamps_last_sync(state, *matched)};
    {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        const std::string id = "AUD-" + new_uuid_text();
        const std::string created = now_utc_z();
        auto stored = store_cloud_link(conn, *matched, link, [&]() -> Status {
            TV_TRY(insert_device_attach_audit(conn, id, *matched, email,
                                              "Rattachement d'un appareil au commerce « " + shown + " »",
                                              created));
            return sync::capture_audit_entry(conn, *matched, id, created);
        });
        if (!stored) return std::unexpected(internal_error(stored.error()));
    }
    stamp_after_link(state, *matched, link);
    return json_answer(nlohmann::json{{"attache", true}, {"commerce_id", *matched}, {"nom", shown}});
}

ApiResult<Response> finish_cloud_attach(AppState& state, const Request& req) {
    auto body = decode_body<records::CloudFinishBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalSyncOff);
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    const std::string& commerce = member->commerce_id;
    std::optional<std::string> pending;
    {
        auto lease = state.pool->acquire_connection();
        pending = pending_cloud_email(*lease, commerce);
    }
    if (!pending || pending->empty())
        return api_fail(400, "Aucun rattachement cloud en attente pour ce commerce.");

    const CloudClient& cloud = *cloud_of(state);
    const std::string unconfirmed =
        "E-mail non confirmé : ouvrez le message envoyé à votre adresse et cliquez le lien de confirmation, "
        "puis "
        "réessayez.";
    std::optional<AuthSession> session;
    auto signed_in = sign_in(cloud, *pending, body->password);
    if (signed_in) {
        session = std::move(*signed_in);
    } else if (signed_in.error() == unconfirmed) {
        return api_fail(409,
                              unconfirmed + " Sans e-mail reçu : « Renvoyer l'e-mail de confirmation ».");
    } else {
        auto created = sign_up(cloud, *pending, body->password);
        if (!created) return api_fail(502, created.error());
        if (!*created) {
            return api_fail(409,
                                  "Un e-mail de confirmation a été envoyé à " + *pending +
                                      " : ouvrez-le, cliquez le lien, puis réessayez. (Si ce compte existait "
                                      "déjà, vérifiez plutôt le mot de passe.)");
        }
        session = std::move(**created);
    }
    if (auto joined = push_commerce_member(cloud, session->access_token, commerce); !joined) {
        return api_fail(502, "Rattachement cloud : " + joined.error());
    }
    if (auto error = cycle_for_link(state, commerce, session->access_token))
        return api_fail(502, "Téléchargement du commerce : " + *error);
    NewCloudLink link{.email = *pending,
                      .refresh_token = session->refresh_token,
                      .stamp_last_sync = link_stamps_last_sync(state, commerce),
                      .clear_pending_email = true};
    {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        auto stored = store_cloud_link(conn, commerce, link, [&] {
            return write_audit_line(conn, *member, "cloud_connect",
                                    "Rattachement cloud terminé (commerce hors-ligne)", std::nullopt,
                                    std::nullopt);
        });
        if (!stored) return std::unexpected(internal_error(stored.error()));
    }
    stamp_after_link(state, commerce, link);
    return json_answer(nlohmann::json{{"connecte", true}, {"email", *pending}});
}

}  // namespace tarveno

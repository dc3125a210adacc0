#include "server/routes/local.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/auth/credentials.hpp"
#include "core/auth/login_locks.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/auth/permissions.hpp"
#include "records/records.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "server/cloud/token.hpp"
#include "server/config.hpp"
#include "server/http/decode.hpp"
#include "server/local/backup_file.hpp"
#include "server/local/backup_store.hpp"
#include "server/local/link_opener.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/route_table.hpp"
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
        // Cloud calls and the owner's PIN hash.
        {.method = "POST", .path = "/api/local/cloud/create", .handler = &local_cloud_create, .blocking = true},
        // The copy, the key derivation, the cipher and the file swap take time.
        {.method = "GET", .path = "/api/local/sauvegarde", .handler = &download_backup, .blocking = true},
        // The backup comes and goes by pieces, through files beside the database.
        {.method = "POST",
         .path = "/api/local/restaurer",
         .handler = &restore_backup,
         .blocking = true,
         .streamed_body = true},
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
    return api_fail(429, login_lock_refusal(secs));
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

namespace {

// Checks the secret against the account the body names: its password or its
// PIN by the account's id, its password by its identifier.
Result<LoginOutput> check_secret(const db::ConnectionLender& lend, const records::LocalLoginBody& body,
                                 const std::optional<std::string>& commerce) {
    if (non_empty(body.account_id) && body.mode == "password") {
        return verify_account_password(lend, *body.account_id, body.secret, commerce);
    }
    if (non_empty(body.account_id)) return login_with_pin(lend, *body.account_id, body.secret, commerce);
    return login_with_password(lend, body.identifier.value_or(""), body.secret, commerce);
}

// A sign-in whose secret passed, with its membership's rights read just
// after the check.
struct SignedIn {
    LoginOutput out;
    std::optional<MemberRights> rights;
};

// One sign-in under the lock of its key: the seconds of a running lock, the
// refusal of the sign-in, or the member and its rights.
ApiResult<SignedIn> sign_in_once(AppState& state, const db::ConnectionLender& lend, const std::string& key,
                                 const records::LocalLoginBody& body, const std::optional<std::string>& commerce) {
    // The sign-in takes a connection only for its reads: the Argon2 check
    // between them holds none.
    std::optional<LoginOutput> signed_in;
    auto locked = check_secret_under_lock(*state.login_failures, lend, key, [&]() -> Status {
        TV_TRY_ASSIGN(signed_in, check_secret(lend, body, commerce));
        return {};
    });
    if (!locked) return std::unexpected(ApiError(std::move(locked).error()));
    if (*locked) return too_many(**locked);
    auto rights = lend.with([&](db::Connection& conn) { return read_member_rights(conn, signed_in->membership_id); });
    if (!rights) return std::unexpected(internal_error(rights.error()));
    return SignedIn{std::move(*signed_in), std::move(*rights)};
}

// Whether the rights read after the check are those the sign-in judged,
// and the membership holds them still.
bool rights_unchanged(const SignedIn& s, const std::optional<MemberRights>& now) {
    return s.rights && s.rights->role == s.out.role && s.rights->mstatus == s.out.mstatus && now == s.rights;
}

// Opens the local session of a signed-in member: its token in a cookie, the
// member in the answer. The session stands on the rights of the secret check.
Response open_local_session(AppState& state, const SignedIn& s, const std::string& cloud_state) {
    const LoginOutput& out = s.out;
    const std::string token = "loc-" + new_uuid_hex();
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
                                       out.account_name, out.commerce_name},
                         *s.rights);
    Response res = json_answer(answer);
    res.headers.add("set-cookie", std::string(kLocalSessionCookie) + "=" + token +
                                      "; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400");
    return res;
}

}  // namespace

ApiResult<Response> local_login(AppState& state, const Request& req) {
    auto body = decode_body<records::LocalLoginBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLoginOff);

    std::optional<std::string> commerce;
    if (non_empty(body->commerce_id)) commerce = body->commerce_id;
    if (!non_empty(body->account_id) && !non_empty(body->identifier))
        return api_fail(400, "account_id (PIN) ou identifier (mot de passe) requis.");

    // Failures count against the account the body names, however it names it.
    const db::ConnectionLender lend = pool_lender(*state.pool);
    Result<std::string> key = lend.with([&](db::Connection& conn) {
        return login_lock_subject(conn, body->account_id.value_or(""), body->identifier.value_or(""));
    });
    if (!key) return std::unexpected(internal_error(key.error()));

    std::optional<std::string> refreshed;  // the commerce whose cloud session was refreshed
    std::string cloud_state;
    for (int round = 0; round < 3; ++round) {
        TV_TRY_ASSIGN(SignedIn s, sign_in_once(state, lend, *key, *body, commerce));
        if (refreshed != s.out.commerce_id) {
            // The commerce's cloud session is refreshed (at most 5 seconds)
            // and, when the cloud takes it, one synchronisation runs in the
            // background.
            cloud_state = refresh_session_at_login(state, s.out.commerce_id);
            refreshed = s.out.commerce_id;
        }
        // The member may have been demoted, suspended or removed meanwhile:
        // then the sign-in runs again and answers as it would now, so that no
        // session opens with the rights of before.
        auto now = lend.with([&](db::Connection& conn) { return read_member_rights(conn, s.out.membership_id); });
        if (!now) return std::unexpected(internal_error(now.error()));
        if (rights_unchanged(s, *now)) return open_local_session(state, s, cloud_state);
    }
    return api_fail(503, "Les droits de ce compte changent en ce moment : réessayez dans un instant.");
}

// ---- Sign-in screen ------------------------------------------------------------

std::string default_local_commerce_id(AppState& state, db::Connection& conn) {
    if (std::string id = state.commerce_id(); !id.empty()) return id;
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
    if (!secret || secret->empty()) return api_fail(404, "Pas de secret de démarrage.");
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

// ---- POST /api/local/cloud/create ---------------------------------------------

namespace {

constexpr std::string_view kEmailToConfirm =
    "E-mail non confirmé : ouvrez le message envoyé à votre adresse et cliquez le lien de confirmation, puis "
    "réessayez.";

}  // namespace

ApiResult<Response> local_cloud_create(AppState& state, const Request& req) {
    auto body = decode_body<records::CloudCreateBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    if (!state.local) return api_fail(404, kLocalRequired);
    if (auto access = require_creation_access(state, req.headers); !access)
        return std::unexpected(std::move(access).error());

    const std::string email = trim_unicode(body->email);
    // Sign in; an account that waits for its e-mail confirmation is not signed
    // up again; any other refusal leads to a sign-up.
    std::optional<AuthSession> session;
    CloudResult<AuthSession> signed_in =
        state.cloud ? sign_in(*state.cloud, email, body->password) : cloud_fail(std::string(kNoConnectionText));
    if (signed_in) {
        session = std::move(*signed_in);
    } else if (signed_in.error() != kEmailToConfirm) {
        CloudResult<std::optional<AuthSession>> signed_up =
            state.cloud ? sign_up(*state.cloud, email, body->password) : cloud_fail(std::string(kNoConnectionText));
        if (!signed_up) return api_fail(401, "Compte cloud : " + signed_up.error());
        session = std::move(*signed_up);
    }

    CreateCommerceInput input;
    input.name = body->name;
    input.currency = body->currency.value_or("GNF");
    input.country_code = body->country_code;
    input.owner_name = body->owner_name;
    input.email = email;
    input.pin = body->pin;
    Result<CreatedCommerce> created = fail(CoreError::internal(""));
    {
        auto lease = state.pool->acquire_connection();
        created = create_commerce(*lease, std::move(input));
    }
    if (!created) return std::unexpected(ApiError(std::move(created).error()));
    const std::string& commerce_id = created->commerce_id;

    auto answer = [&](bool pending, bool confirm) {
        return json_answer(nlohmann::json{{"account_id", created->account_id},
                                          {"cloud_pending", pending},
                                          {"code_commerce", created->join_code},
                                          {"commerce_id", commerce_id},
                                          {"confirmation_requise", confirm},
                                          {"nom", trim_unicode(body->name)}});
    };
    auto leave_pending = [&] {
        auto lease = state.pool->acquire_connection();
        set_cloud_pending_email(*lease, commerce_id, email);
    };
    if (!session) {
        leave_pending();
        return answer(true, true);
    }
    std::optional<std::string> failure;
    if (auto pushed = push_commerce_member(*state.cloud, session->access_token, commerce_id); !pushed) {
        failure = pushed.error();
    } else {
        {
            auto lease = state.pool->acquire_connection();
            save_cloud_link(*lease, commerce_id, email, session->refresh_token);
        }
        failure = run_sync_cycle(state, commerce_id, session->access_token);
        // A cycle that runs later (behind the commerce's cycle under way, or
        // once a commerce thread frees) leaves the link as it is.
        if (failure && sync_deferred(*failure)) failure.reset();
        if (!failure) {
            // The last synchronisation is stamped for a cycle that has ended
            // well; one that goes on without the route stamps it at its end.
            const StampHandOver handover = stamp_after_commerce_cycle(*state.pool, commerce_id);
            if (!handover.cycle_stamps && !handover.last_failed) {
                auto lease = state.pool->acquire_connection();
                set_cloud_last_sync(*lease, commerce_id);
            }
            return answer(false, false);
        }
    }
    log_line("cloud_create", "rattachement cloud différé pour " + commerce_id + " : " + *failure);
    leave_pending();
    return answer(true, false);
}

// ---- Backups: every commerce of the machine -------------------------------------

namespace {

constexpr std::string_view kBackupRefused =
    "Sauvegarde refusée : cette machine tient des commerces dont vous n'êtes pas propriétaire.";

// A backup holds every commerce of the machine and its members' secrets. On a
// machine that holds more than one commerce, only an owner of them all may take
// or replace it; the answer says whether the machine holds more than one.
ApiResult<bool> require_owner_of_machine(AppState& state, const MemberContext& caller) {
    auto lease = state.pool->acquire_connection();
    auto coverage = read_owner_coverage(*lease, caller.account_id);
    if (!coverage) return std::unexpected(internal_error(coverage.error()));
    const bool several = coverage->commerces > 1;
    if (several && !coverage->owner_of_all) return api_fail(403, std::string(kBackupRefused));
    return several;
}

}  // namespace

// ---- GET /api/local/sauvegarde -------------------------------------------------

ApiResult<Response> download_backup(AppState& state, const Request& req) {
    if (!state.local || state.db_path.empty()) return api_fail(404, "Sauvegarde locale indisponible.");
    auto session = find_local_session(state, req.headers);
    if (!session) return api_fail(401, "Session requise.");
    TV_TRY(require_owner_of_machine(state, *session));
    // A passphrase that cannot be used is refused before any copy is made,
    // rather than silently giving a backup in clear.
    auto phrase = read_passphrase_header(req.headers);
    if (phrase.kind == PassphraseHeader::Kind::Refused) return api_fail(400, std::string(kRefusedPassphrase));

    const std::string copy = backup_copy_path(state.db_path);
    {
        auto lease = state.pool->acquire_connection();
        if (auto allowed = require_permission(*lease, session->membership_id, session->role,
                                              PermissionKey::EditSettings);
            !allowed)
            return std::unexpected(error_status(allowed.error()));
        if (auto copied = copy_database_into(*lease, copy); !copied) {
            std::error_code ec;
            std::filesystem::remove(copy, ec);
            return api_fail(500, "Sauvegarde impossible : " + copied.error());
        }
        append_audit_log(*lease, *session, "backup", "Sauvegarde locale de la base téléchargée", std::nullopt,
                         std::nullopt);
    }
    const std::string stamp = format_file_stamp(now_utc());

    // The copy leaves by pieces, sealed on the way when a passphrase is given;
    // it is deleted once sent (or when the client goes away).
    std::optional<BackupSeal> seal;
    if (phrase.kind == PassphraseHeader::Kind::Given) {
        auto begun = begin_backup_seal(phrase.passphrase);
        if (!begun) {
            std::error_code ec;
            std::filesystem::remove(copy, ec);
            return std::unexpected(internal_error(begun.error()));
        }
        seal = std::move(*begun);
    }
    const bool sealed = seal.has_value();
    auto body = open_backup_body(copy, std::move(seal));
    if (!body) return std::unexpected(internal_error("ouverture de la copie de sauvegarde : " + body.error()));

    Response res;
    res.status = 200;
    res.headers.set("content-type", "application/octet-stream");
    std::string name;
    if (!sealed) {
        log_line("sauvegarde", "export EN CLAIR (en flux) \xE2\x80\x94 le fichier contient les données du commerce.");
        name = "tarveno-sauvegarde-" + stamp + ".db";
    } else {
        log_line("sauvegarde", "export CHIFFRÉ (" + std::to_string((*body)->size()) + " octets, en flux).");
        name = "tarveno-sauvegarde-" + stamp + ".trvn";
    }
    res.body_source = std::move(*body);
    res.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
    res.headers.set("cache-control", "no-store, private");
    return res;
}

// ---- POST /api/local/restaurer -------------------------------------------------

namespace {

const std::string kBlanks14(14, ' ');

bool confirmed_other_commerce(const std::optional<std::string>& value) {
    return value && (*value == "1" || *value == "oui" || *value == "true");
}

// Every in-memory row of the replaced database goes: local sessions, the
// token cache, the sign-in failure counts (keyed by accounts that may no
// longer exist) and the times of the on-demand cycles. The pool's prepared
// statements went with its connections.
void forget_replaced_database(AppState& state) {
    {
        std::lock_guard<std::mutex> g(state.local_sessions->lock);
        state.local_sessions->entries.clear();
    }
    {
        std::lock_guard<std::mutex> g(state.token_cache->lock);
        state.token_cache->entries.clear();
    }
    state.login_failures->clear();
    {
        std::lock_guard<std::mutex> g(state.sync_times->lock);
        state.sync_times->entries.clear();
    }
}

// A restored database without the server's commerce leaves the server with
// none, so nothing goes on naming a commerce that is no longer here: the
// materialisation task reads it before each cycle and stops. A restored
// database that cannot say whether it holds the commerce is treated the same
// way, with a line that says why, rather than have the task pull the
// commerce's journal into a file that may not hold it.
void forget_missing_server_commerce(AppState& state) {
    const std::string id = state.commerce_id();
    if (id.empty()) return;
    Result<bool> found = fail(CoreError::internal(""));
    {
        auto lease = state.pool->acquire_connection();
        found = holds_commerce(*lease, id);
    }
    if (!found) {
        log_line("restore", "commerce du serveur " + id + " illisible dans la base restaurée (" +
                                fmt_core_error(found.error()) +
                                ") \xE2\x80\x94 synchronisation de fond arrêtée pour ce commerce.");
        state.server_commerce.clear_if(id);
        return;
    }
    if (!*found) state.server_commerce.clear_if(id);
}

const char* kSyncUnderWay =
    "Une synchronisation est en cours : réessayez la restauration dans un instant. Rien n'a été remplacé.";

// How long the restore may wait for the synchronisation cycles under way:
// its own bound, and never more than half of what the request has left
// before its time-out, so that the refusal comes well before it.
FileGate::Clock::time_point cycle_wait_limit(const AppState& state) {
    const auto now = FileGate::Clock::now();
    auto until = now + state.restore_cycle_wait;
    if (db::RequestDeadline* deadline = db::current_deadline())
        if (auto due = deadline->due()) until = std::min(until, now + (*due - now) / 2);
    return until;
}

// Takes the pool's gate alone for the swap: waits for the synchronisation
// cycles under way on the file (each ends at its next step once a swap
// waits) up to the limit, and keeps new ones from starting meanwhile (they
// skip their turn). None when cycles are still under way at the limit. A
// wait is logged when it begins and when it ends.
std::optional<FileGate::SwapHold> exclude_sync_cycles(AppState& state) {
    const auto start = FileGate::Clock::now();
    auto hold = state.pool->gate().enter_swap_until(cycle_wait_limit(state), [](size_t cycles) {
        log_line("restore", "attente de " + std::to_string(cycles) +
                                " cycle(s) de synchronisation en cours avant le remplacement de la base.");
    });
    if (!hold) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(FileGate::Clock::now() - start).count();
        log_line("restore", "cycle(s) de synchronisation toujours en cours après " + std::to_string(waited) +
                                " ms : restauration refusée, rien n'a été remplacé.");
    }
    return hold;
}

}  // namespace

ApiResult<Response> restore_backup(AppState& state, const Request& req) {
    auto query = decode_query_string<records::AutreCommerceQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    if (!state.local || state.db_path.empty()) return api_fail(404, "Restauration locale indisponible.");
    auto session = find_local_session(state, req.headers);
    if (!session) return api_fail(401, "Session requise.");
    TV_TRY_ASSIGN(const bool machine_shared, require_owner_of_machine(state, *session));
    {
        auto lease = state.pool->acquire_connection();
        if (auto allowed = require_permission(*lease, session->membership_id, session->role,
                                              PermissionKey::EditSettings);
            !allowed)
            return std::unexpected(error_status(allowed.error()));
    }
    if (session->role != kRoleOwner)
        return api_fail(403, "Restaurer une sauvegarde remplace l'intégralité des données de ce poste :" + kBlanks14 +
                                 "action réservée au propriétaire du commerce.");
    // One restore at a time, from the body's first byte to the swap's end: a
    // second one is refused before any byte of its body is read.
    std::optional<RestoreTurn> turn = take_restore_turn(state.db_path);
    if (!turn) {
        log_line("restore", "restauration refusée : une autre restauration est déjà en cours.");
        auto refusal = restore_under_way();
        return api_fail(refusal.status, refusal.message);
    }
    // The body goes to the scratch file as it comes: it may take as much as
    // the free space beside the database less the live database's margin,
    // and a length announced beyond it is refused before any byte is read.
    const uint64_t room = restore_room(state.db_path);
    if (req.body_stream && req.body_stream->announced_length() && *req.body_stream->announced_length() > room) {
        auto refusal = upload_too_large();
        return api_fail(refusal.status, refusal.message);
    }
    const std::string scratch = restore_scratch_path(state.db_path);
    if (auto received = receive_backup(req.body_stream.get(), scratch, read_passphrase_header(req.headers), room);
        !received)
        return api_fail(received.error().status, received.error().message);
    auto check = examine_backup_file(scratch, session->commerce_id, session->account_id, state.commerce_id());
    // The file's commerces replace the machine's: where more than one commerce
    // is at stake, the caller must own every one of the file's too (an invalid
    // file is refused below for what it is).
    const auto& file_owners = check.file_owners;
    const bool file_shared = file_owners && file_owners->commerces > 1;
    if (check.valid && (machine_shared || file_shared) && !(file_owners && file_owners->owner_of_all)) {
        discard_scratch(scratch);
        return api_fail(403, std::string(kBackupRefused));
    }
    if (!check.valid) {
        discard_scratch(scratch);
        return api_fail(400, "Ce fichier n'est pas une sauvegarde TARVENO valide.");
    }
    // The file serves with the server's schema from the first request on: a
    // backup of an older version gets the steps added since, as at start-up.
    if (auto schema = bring_to_server_schema(scratch); !schema) {
        discard_scratch(scratch);
        return api_fail(schema.error().status, schema.error().message);
    }
    if (!check.commerce_correspond && !confirmed_other_commerce(query->autre_commerce)) {
        discard_scratch(scratch);
        return api_fail(409, "Cette sauvegarde ne contient pas le commerce ouvert sur ce poste : elle vient d'une" +
                                 kBlanks14 +
                                 "autre installation. Rien n'a été remplacé. Pour restaurer malgré tout "
                                 "(changement de" +
                                 kBlanks14 + "machine), relancez en confirmant la récupération d'un autre commerce.");
    }
    // The server's commerce must be readable in the file that will replace
    // the database: a file that cannot say whether it holds it is refused.
    if (!check.server_commerce_held) {
        discard_scratch(scratch);
        return std::unexpected(internal_error("lecture du commerce du serveur dans la sauvegarde : " +
                                              check.server_commerce_held.error()));
    }
    if (!check.commerce_correspond) {
        log_line("restore", "MODE RÉCUPÉRATION confirmé : la sauvegarde ne contient pas le commerce " +
                                session->commerce_id + kBlanks14 +
                                "\xE2\x80\x94 remplacement demandé explicitement par " + session->account_id + ".");
    }
    if (check.fk_violations > 0)
        log_line("restore", "AVERTISSEMENT (TVN-009) : " + std::to_string(check.fk_violations) +
                                " lien(s) cassé(s) dans la sauvegarde restaurée (orphelins) \xE2\x80\x94 "
                                "restauration autorisée, à surveiller.");

    bool correspond = false;
    {
        std::optional<FileGate::SwapHold> hold = exclude_sync_cycles(state);
        if (!hold) {
            discard_scratch(scratch);
            return api_fail(503, kSyncUnderWay);
        }
        // From here on the swap goes to its end and its answer is the one
        // sent, however late; a request that its time-out abandoned first
        // (its answer is already sent) replaces nothing.
        if (db::RequestDeadline* deadline = db::current_deadline(); deadline && !deadline->settle()) {
            log_line("restore", "requête abandonnée à son délai avant le remplacement : rien n'a été remplacé.");
            discard_scratch(scratch);
            return api_fail(503, kSyncUnderWay);
        }
        if (hold->cycles_met() > 0)
            log_line("restore", "cycle(s) de synchronisation terminé(s) après " +
                                    std::to_string(hold->waited().count()) + " ms : remplacement de la base.");
        // What belonged to the replaced file is forgotten before any cycle
        // runs on the restored one.
        auto swapped = swap_database(*hold, *state.pool, state.db_path, scratch, *session);
        if (!swapped) return api_fail(500, swapped.error().message);
        correspond = *swapped;
        forget_replaced_database(state);
        forget_missing_server_commerce(state);
    }
    nlohmann::json answer = {
        {"commerce_correspond", correspond}, {"fk_violations", check.fk_violations}, {"ok", true}};
    return json_answer(answer);
}

}  // namespace tarveno

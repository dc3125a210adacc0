/*
 * Turns HTTP requests about a commerce into calls of the core and their results into small JSON
 * answers. A body or query is decoded before the caller is resolved, so malformed input is refused
 * first. Changes to an existing commerce run through with_member, which hands a connection and the
 * caller to a lambda; the reads lease a connection themselves and give it back before answering.
 * The two handlers that talk to the cloud work from the bearer token instead of a resolved member,
 * and creation removes its local rows again when the cloud registration fails.
 */
#include "server/routes/commerce.hpp"

#include <nlohmann/json.hpp>

#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/auth/permissions.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/member_operation.hpp"
#include "server/http/decode.hpp"
#include "server/views/audit.hpp"
#include "records/accounts.hpp"
#include "records/queries.hpp"
#include "core/commerce/settings.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/token.hpp"

namespace tarveno {

namespace {

// Declared ahead so that the route table can take their addresses before the bodies appear. The
// later unnamed namespaces of this source are the same namespace, so a body whose signature drifts
// from its declaration becomes a separate overload and leaves the declared one undefined.
[[nodiscard]] ApiResult<Response> get_commerce(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> post_commerce(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> regenerate_code(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> delete_commerce(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> restore(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> get_settings(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> post_setting(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> get_audit(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_cloud_commerce(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> attach_commerce_relay(AppState& state, const Request& req);

}  // namespace

// Builds the table by value from plain function pointers, so the handlers keep no state of their
// own and get it through AppState. A handler that waits on the network needs the blocking flag, as
// the two cloud entries at the end have.
std::vector<Route> commerce_routes() {
    return {
        {.method = "GET", .path = "/api/commerce", .handler = &get_commerce},
        {.method = "POST", .path = "/api/commerce", .handler = &post_commerce},
        {.method = "POST", .path = "/api/commerce/code/regenerer", .handler = &regenerate_code},
        {.method = "POST", .path = "/api/commerce/supprimer", .handler = &delete_commerce},
        {.method = "POST", .path = "/api/commerce/restaurer", .handler = &restore},
        {.method = "GET", .path = "/api/parametres", .handler = &get_settings},
        {.method = "POST", .path = "/api/parametres", .handler = &post_setting},
        {.method = "GET", .path = "/api/audit", .handler = &get_audit},
        // Cloud calls (and the owner's PIN hash) go to the blocking pool.
        {.method = "POST", .path = "/api/commerce/creer", .handler = &create_cloud_commerce, .blocking = true},
        {.method = "POST", .path = "/api/commerce/rattacher", .handler = &attach_commerce_relay, .blocking = true},
    };
}

namespace {

using nlohmann::json;

// GET /api/commerce: the profile of the caller's commerce; the join code only
// for members who manage settings or users. Answers the same on a deleted
// commerce.
[[nodiscard]] ApiResult<Response> get_commerce(AppState& state, const Request& req) {
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    // The lambda bounds the lease: the connection is back in the pool before the answer is built.
    json profile = [&] {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        // Either permission is enough, and the second is looked up only when the first is not
        // held. The result changes what the profile contains, not whether the caller gets one.
        bool may_see_code =
            has_permission(conn, member->membership_id, member->role, PermissionKey::EditSettings) ||
            has_permission(conn, member->membership_id, member->role, PermissionKey::ManageUsers);
        return read::commerce_identity(conn, member->commerce_id, may_see_code);
    }();
    return json_answer(profile);
}

// Updates the profile of the caller's commerce. The request names no target commerce; the core
// receives the resolved caller and takes it from there.
[[nodiscard]] ApiResult<Response> post_commerce(AppState& state, const Request& req) {
    auto body = decode_body<records::UpdateCommerceInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    // The fields are filled by position, so this order must follow the declaration of
    // UpdateCommerceInput. Two swapped fields of the same type would still compile and store, for
    // example, the city as the type.
    UpdateCommerceInput input{body->name,     body->short_name, body->commerce_type, body->city,
                              body->currency, body->phone,      body->email};
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<json> {
        // TV_TRY leaves the lambda with the core's error, so the ok answer is reached only after a
        // successful update.
        TV_TRY(update_commerce_profile(conn, caller, input));
        return json{{"ok", true}};
    });
}

// Reads nothing from the body: the connection and the caller are all the operation gets. The new
// code is returned at once, so the client can show it without asking for the profile again.
[[nodiscard]] ApiResult<Response> regenerate_code(AppState& state, const Request& req) {
    return with_member(state, req, [](db::Connection& conn, const MemberContext& caller) -> Result<json> {
        TV_TRY_ASSIGN(std::string code, regenerate_join_code(conn, caller));
        return json{{"code_commerce", code}};
    });
}

// Passes the client's confirmation text on unchanged; the core decides whether it is sufficient,
// and its refusal travels back through with_member.
[[nodiscard]] ApiResult<Response> delete_commerce(AppState& state, const Request& req) {
    auto body = decode_body<records::SupprimerCommerceBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<json> {
        TV_TRY(soft_delete_commerce(conn, caller, body->confirmation));
        return json{{"supprime", true}};
    });
}

// The counterpart of delete_commerce, without a body or a confirmation. It acts on the commerce of
// the caller, so a member of a deleted commerce must still be resolvable for it to work.
[[nodiscard]] ApiResult<Response> restore(AppState& state, const Request& req) {
    return with_member(state, req, [](db::Connection& conn, const MemberContext& caller) -> Result<json> {
        TV_TRY(restore_commerce(conn, caller));
        return json{{"restaure", true}};
    });
}

// GET /api/parametres: every caller that reaches a commerce reads its
// settings, internal keys left out, in byte order of the keys.
[[nodiscard]] ApiResult<Response> get_settings(AppState& state, const Request& req) {
    // Resolves the commerce only, not a member, so neither the device gate nor the presence
    // refresh of require_member runs here.
    auto auth = resolve_auth_context(state, req.headers);
    if (!auth) return std::unexpected(std::move(auth).error());
    auto settings = [&] {
        auto lease = state.pool->acquire_connection();
        return list_visible_settings(*lease, auth->commerce_id);
    }();
    if (!settings) return std::unexpected(internal_error(settings.error()));
    // Starting from an explicit object makes a commerce without settings answer {"reglages": {}};
    // a default json value would come out as null. The sorted map behind nlohmann's object gives
    // the key order.
    json settings_object = json::object();
    for (const auto& [key, value] : *settings) settings_object[key] = value;
    return json_answer(json{{"reglages", std::move(settings_object)}});
}

// POST /api/parametres: one key and its audit line.
[[nodiscard]] ApiResult<Response> post_setting(AppState& state, const Request& req) {
    auto body = decode_body<records::SetSettingInput>(req);
    if (!body) return std::unexpected(std::move(body).error());
    // Copies the pair into the core's own input type, again by position: key first, then value.
    SetSettingInput input{body->key, body->value};
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<json> {
        TV_TRY(set_setting(conn, caller, input));
        return json{{"ok", true}};
    });
}

// GET /api/audit: the journal, for members who manage users.
[[nodiscard]] ApiResult<Response> get_audit(AppState& state, const Request& req) {
    auto query = decode_query_string<records::AuditQuery>(req);
    if (!query) return std::unexpected(std::move(query).error());
    auto member = require_member(state, req.headers);
    if (!member) return std::unexpected(std::move(member).error());
    std::string body;
    // The lambda returns a Status so that TV_TRY can leave it early, and its end releases the
    // connection. The text itself grows in body, outside the lambda.
    Status written = [&]() -> Status {
        auto lease = state.pool->acquire_connection();
        db::Connection& conn = *lease;
        // Checked on the same connection that then reads the rows, and before the writer starts,
        // so a refused member causes no journal read.
        TV_TRY(require_permission(conn, member->membership_id, member->role, PermissionKey::ManageUsers));
        JsonWriter w(body);
        w.begin_object();
        w.key("lignes");
        // Streams the rows straight into the text instead of building a json tree first. It has to
        // supply the value that belongs to the key written just before.
        TV_TRY(read::write_audit_rows(conn, member->commerce_id,
                                      {query->action, query->from, query->to, query->limit, query->offset},
                                      w));
        w.end_object();
        return {};
    }();
    // A failure halfway leaves unfinished JSON in body. Testing the status first means that text
    // is dropped and the client gets the error instead.
    if (!written) return std::unexpected(ApiError(std::move(written).error()));
    return Response::json(200, std::move(body));
}

}  // namespace

namespace {

// POST /api/commerce/creer: a cloud user creates a further commerce; the
// cloud registration of its owner is required, else the local rows go again.
[[nodiscard]] ApiResult<Response> create_cloud_commerce(AppState& state, const Request& req) {
    auto body = decode_body<records::CommerceCreerBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    auto token = bearer_token(req.headers);
    if (!token) return api_fail(401, "Jeton manquant.");
    // The token is verified before anything is written, so a rejected one leaves no local rows to
    // undo.
    auto verification = verify_cloud_token(state, *token);
    if (!verification) return std::unexpected(std::move(verification).error());

    CreateCommerceInput input;
    input.name = body->name;
    // Only a missing currency becomes GNF; one that the client sent goes to the core as it is.
    input.currency = body->currency.value_or("GNF");
    input.country_code = body->country_code;
    input.owner_name = body->owner_name;
    // The owner's e-mail comes from the verified token, not from the body. Cloud callers are later
    // matched to their member by that e-mail, so a typed one could lock the owner out.
    input.email = verification->email;
    input.pin = body->pin;
    // The error is only a starting value, needed because the variable must outlive the lease scope
    // below; the assignment there replaces it.
    Result<CreatedCommerce> created = fail(CoreError::internal(""));
    {
        auto lease = state.pool->acquire_connection();
        created = create_commerce(*lease, std::move(input));
    }
    if (!created) return std::unexpected(ApiError(std::move(created).error()));

    // Runs with no connection leased, as it may wait on the network. Without a configured cloud
    // the result is a failure too, so the same undo path applies.
    CloudStatus pushed = state.cloud ? push_commerce_member(*state.cloud, *token, created->commerce_id)
                                     : CloudStatus(cloud_fail(std::string(kNoConnectionText)));
    if (!pushed) {
        {
            auto lease = state.pool->acquire_connection();
            // Both ids come from the creation just made, so the undo removes that commerce and
            // that account, and a retry starts afresh.
            delete_created_commerce(*lease, created->commerce_id, created->account_id);
        }
        return api_fail(502, "Rattachement cloud : " + pushed.error() + " (création annulée, réessayez)");
    }
    // A cached verification still holds the list of commerces from before the creation. Kept, it
    // could hide the new one from the caller's next requests.
    forget_token_cache(state, *token);
    // From here on the commerce exists on both sides, so a failed first push is logged and the
    // creation still answers with its join code.
    if (auto failure = run_sync_cycle(state, created->commerce_id, *token))
        log_line("creer_commerce_cloud", "push initial différé pour " + created->commerce_id + " : " + *failure);
    return json_answer(json{{"code_commerce", created->join_code},
                            {"commerce_id", created->commerce_id},
                            {"nom", trim_unicode(body->name)}});
}

// POST /api/commerce/rattacher: the relay registers the token's user as the
// first member of a commerce, with the service key that shop machines lack.
[[nodiscard]] ApiResult<Response> attach_commerce_relay(AppState& state, const Request& req) {
    auto body = decode_body<records::RattacherBody>(req);
    if (!body) return std::unexpected(std::move(body).error());
    // The order of the tests matters: the pointer is checked before the configuration is read, and
    // the key's presence before its content. An empty key counts as none.
    if (!state.cloud || !state.cloud->config.service_role_key || state.cloud->config.service_role_key->empty())
        return api_fail(503, "Rattachement cloud non configuré sur ce serveur (service_role absent).");
    auto token = bearer_token(req.headers);
    if (!token) return api_fail(401, "Jeton manquant.");
    // Trimmed before the test, so an id of blanks alone is answered with 400 and never reaches the
    // cloud.
    const std::string commerce_id = trim_unicode(body->commerce_id);
    if (commerce_id.empty()) return api_fail(400, "Commerce non précisé.");
    // The token says who becomes the member and the trimmed id says where. A refusal becomes a 502
    // carrying the cloud's own text, and the success line below is then not logged.
    if (auto done = bootstrap_first_member(*state.cloud, *token, commerce_id); !done)
        return api_fail(502, "Rattachement cloud : " + done.error());
    log_line("rattachement", "commerce " + commerce_id + " rattaché via le relais (identité privilégiée).");
    return json_answer(json{{"ok", true}});
}

}  // namespace

}  // namespace tarveno

/*
 * Answers the HTTP requests of the platform console: administrators, editor configuration,
 * commerces, statistics and the journal of interventions. A route table maps each path to a
 * handler, and each handler except the public one calls the platform administrator guard before it
 * touches the data. Handlers share the connection pool, leased for short blocks that end before a
 * cloud call starts, and one cloud client. Changes go to the local database, the cloud or both, in
 * an order that differs by operation: administrator changes need the cloud first, a configuration
 * update is stored here first, and a purge tries the cloud and then deletes locally.
 */
#include "server/routes/admin.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "records/frame.hpp"
#include "records/sync.hpp"
#include "server/admin/commerces.hpp"
#include "server/admin/editor_config.hpp"
#include "server/admin/guard.hpp"
#include "server/admin/journal.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

namespace {

// Declared ahead because the route table takes their addresses before the definitions, which stand
// in the reopened unnamed namespace further down. A handler whose signature changes must change
// here too, or the table refers to a function that is never defined.
ApiResult<Response> admin_me(AppState& state, const Request& req);
ApiResult<Response> list_platform_admins(AppState& state, const Request& req);
ApiResult<Response> add_platform_admin(AppState& state, const Request& req);
ApiResult<Response> remove_platform_admin(AppState& state, const Request& req);
ApiResult<Response> public_editor_info(AppState& state, const Request& req);
ApiResult<Response> get_editor_config(AppState& state, const Request& req);
ApiResult<Response> put_editor_config(AppState& state, const Request& req);
ApiResult<Response> admin_commerces(AppState& state, const Request& req);
ApiResult<Response> admin_trash_commerce(AppState& state, const Request& req);
ApiResult<Response> admin_restore_commerce(AppState& state, const Request& req);
ApiResult<Response> admin_purge_commerce(AppState& state, const Request& req);
ApiResult<Response> admin_stats(AppState& state, const Request& req);
ApiResult<Response> list_admin_audit(AppState& state, const Request& req);
[[nodiscard]] ApiResult<void> check_config_caller(AppState& state, const Request& req);

// 6 × 1024 × 1024 bytes, that is 6 MiB. Only the PUT of the configuration sets a body limit of its
// own; the other routes leave the field at its default.
constexpr size_t kConfigBodyLimit = 6'291'456;

}  // namespace

// Every console route checks a cloud token with the cloud, so it runs on the
// blocking pool; the public route reads the local copy only.
std::vector<Route> admin_routes() {
    // Fields that an entry leaves out keep the defaults of Route. A handler that calls the cloud
    // needs `.blocking = true`, since it would otherwise hold up an event loop for the length of
    // the network call.
    return {
        {.method = "GET", .path = "/api/admin/me", .handler = &admin_me, .blocking = true},
        {.method = "GET", .path = "/api/admin/admins", .handler = &list_platform_admins, .blocking = true},
        {.method = "POST", .path = "/api/admin/admins", .handler = &add_platform_admin, .blocking = true},
        {.method = "DELETE", .path = "/api/admin/admins/:email", .handler = &remove_platform_admin, .blocking = true},
        {.method = "GET", .path = "/api/editeur/public", .handler = &public_editor_info},
        {.method = "GET", .path = "/api/admin/config", .handler = &get_editor_config, .blocking = true},
        {.method = "PUT",
         .path = "/api/admin/config",
         .handler = &put_editor_config,
         .body_limit = kConfigBodyLimit,
         .blocking = true,
         .check_head = &check_config_caller},
        {.method = "GET", .path = "/api/admin/commerces", .handler = &admin_commerces, .blocking = true},
        {.method = "POST", .path = "/api/admin/commerce/:id/corbeille", .handler = &admin_trash_commerce, .blocking = true},
        {.method = "POST", .path = "/api/admin/commerce/:id/restaurer", .handler = &admin_restore_commerce, .blocking = true},
        {.method = "POST", .path = "/api/admin/commerce/:id/purger", .handler = &admin_purge_commerce, .blocking = true},
        {.method = "GET", .path = "/api/admin/stats", .handler = &admin_stats, .blocking = true},
        {.method = "GET", .path = "/api/admin/audit", .handler = &list_admin_audit, .blocking = true},
    };
}

namespace {

using nlohmann::json;

Response json_200(const json& value) {
    return Response::json(200, dump_json(value));
}

// The console's cloud client; an empty one (no URL, no keys) when the server
// has none, so that every cloud step fails as it would without configuration.
const CloudClient& cloud_of(AppState& state) {
    // Built once, on first use, and kept for the life of the process, so the returned reference
    // stays valid for callers that keep it through a whole request.
    static const CloudClient none = new_cloud_client(CloudConfig{});
    return state.cloud ? *state.cloud : none;
}

// Exact comparison, with no folding of case or spaces: callers pass an address that has already
// gone through normalise_email.
bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

ApiResult<Response> admin_me(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(std::string email, admin::require_platform_admin(state, req.headers));
    json body = json::object();
    body["email"] = email;
    return json_200(body);
}

ApiResult<Response> list_platform_admins(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(std::string email, admin::require_platform_admin(state, req.headers));
    // The pull comes before the read, so that an administrator added through another server can
    // show up in the list. Its outcome is not looked at: the answer is built from the local copy
    // in either case.
    admin::pull_editor_config(*state.pool, cloud_of(state), "");
    json document;
    {
        ConnLease lease = state.pool->acquire_connection();
        document = admin::load_editor_config(*lease);
    }
    json body = json::object();
    // Two sources, kept apart in the answer: "root" comes from the environment and cannot be
    // changed through these routes, "ajoutes" comes from the editor document and is what the POST
    // and DELETE routes edit.
    body["root"] = admin::platform_admins_from_env();
    body["ajoutes"] = admin::editor_platform_admins(document);
    body["moi"] = lower_unicode(email);
    return json_200(body);
}

// Addition and removal: the new list goes to the cloud first; only once the
// cloud has it is it stored here and journalled.
ApiResult<Response> change_platform_admins(AppState& state, const std::string& caller,
                                           const std::string& email, bool add) {
    json document;
    {
        // The lease lives only in this block, so no pooled connection is held while the cloud is
        // being reached below. The merged document leaves the block in memory.
        ConnLease lease = state.pool->acquire_connection();
        std::vector<std::string> list = admin::editor_platform_admins(admin::load_editor_config(*lease));
        if (add) {
            // Adding an address already present leaves the list as it is: [a, b] plus b stays [a,
            // b]. The request still goes on to the push and the journal, and answers ok.
            if (!contains(list, email)) list.push_back(email);
        } else {
            // Removes each occurrence; an address that is not in the list changes nothing, and the
            // request still succeeds.
            std::erase(list, email);
        }
        json patch = json::object();
        // The patch carries the whole new list rather than the one address, under the single key
        // that this operation changes.
        patch["platform_admins"] = list;
        document = admin::merge_editor_config(*lease, patch);
    }
    // The turning point of the operation: on failure the function returns 502 before the second
    // lease, so the local document and the journal stay untouched and the caller's message that
    // nothing was granted or revoked holds. Without a configured cloud, the empty client makes
    // this step fail as well.
    auto pushed = admin::push_editor_config(cloud_of(state), document);
    if (!pushed) {
        if (add) {
            log_line("admins éditeur", "ajout REFUSÉ, non rendu durable (Supabase) : " + pushed.error());
            return std::unexpected(ApiError(502, "Impossible d'enregistrer durablement cet administrateur (" +
                                                     pushed.error() +
                                                     "). Aucun droit n'a                  été accordé — "
                                                     "réessayez une fois la connexion rétablie."));
        }
        log_line("admins éditeur", "retrait REFUSÉ, non rendu durable (Supabase) : " + pushed.error());
        return std::unexpected(ApiError(502, "Impossible d'enregistrer durablement ce retrait (" + pushed.error() +
                                                 "). L'accès n'a PAS été                  révoqué — réessayez une "
                                                 "fois la connexion rétablie."));
    }
    {
        ConnLease lease = state.pool->acquire_connection();
        // Stores the very document that the cloud accepted, not a fresh merge, so that both copies
        // carry the same list.
        admin::save_editor_config(*lease, document);
        admin::insert_admin_audit(*lease, caller, "-", "admins",
                                  (add ? "Co-admin ajouté : " : "Co-admin retiré : ") + email);
    }
    json body = json::object();
    body["ok"] = true;
    body["durable"] = true;
    body["ajoutes"] = admin::editor_platform_admins(document);
    return json_200(body);
}

ApiResult<Response> add_platform_admin(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto input, decode_body<records::AdminEmailBody>(req));
    // The guard runs after the body is decoded, so a malformed body is answered with the decoding
    // error first. The address it returns is the one written in the journal.
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    std::string email = admin::normalise_email(input.email);
    if (email.empty() || email.find('@') == std::string::npos || email.find('.') == std::string::npos)
        return std::unexpected(ApiError(400, "Adresse e-mail invalide."));
    if (contains(admin::platform_admins_from_env(), email))
        return std::unexpected(
            ApiError(400, "Cet e-mail est déjà administrateur « root » (défini par l'hébergeur)."));
    return change_platform_admins(state, caller, email, true);
}

ApiResult<Response> remove_platform_admin(AppState& state, const Request& req) {
    // The address comes from the path and is normalised like an added one, so that both operations
    // compare the same form.
    std::string email = admin::normalise_email(req.param("email"));
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    // Removal edits only the stored list, so it could not take away a right that the environment
    // grants; the refusal avoids answering ok for a change without effect.
    if (contains(admin::platform_admins_from_env(), email))
        return std::unexpected(
            ApiError(400, "Administrateur « root » (défini par l'hébergeur) : non retirable ici."));
    return change_platform_admins(state, caller, email, false);
}

// The one handler here without a guard. It copies the logo alone out of the document, because the
// same document also holds the list of administrators; a new public field has to be added by name.
// The logo is null when the document has none or is not an object.
ApiResult<Response> public_editor_info(AppState& state, const Request& /*req*/) {
    json document;
    {
        ConnLease lease = state.pool->acquire_connection();
        document = admin::load_editor_config(*lease);
    }
    json body = json::object();
    body["logo"] = nullptr;
    if (document.is_object()) {
        if (auto it = document.find("logo"); it != document.end()) body["logo"] = *it;
    }
    return json_200(body);
}

ApiResult<Response> get_editor_config(AppState& state, const Request& req) {
    TV_TRY(admin::require_platform_admin(state, req.headers));
    // Refreshes the local copy before it is read. The whole document is then returned, which the
    // guard above allows for administrators only.
    admin::pull_editor_config(*state.pool, cloud_of(state), "");
    json document;
    {
        ConnLease lease = state.pool->acquire_connection();
        document = admin::load_editor_config(*lease);
    }
    return json_200(document);
}

// Only a platform administrator sends the editor's configuration: anyone
// else is answered from the head, the body unread. The check writes nothing:
// the journal rows of the request are the handler's.
ApiResult<void> check_config_caller(AppState& state, const Request& req) {
    return admin::check_platform_admin(state, req.headers);
}

ApiResult<Response> put_editor_config(AppState& state, const Request& req) {
    // An absent header is passed on as an empty type, leaving the decoder to decide. The body may
    // be any JSON value at this stage; the test for an object comes after the guard.
    auto type = req.headers.get("content-type");
    auto patch = records::decode_json_value_body(type ? *type : std::string_view{}, req.body);
    if (!patch) return std::unexpected(ApiError(patch.error()));
    // Runs again although the head was already checked: this call supplies the caller's address
    // for the journal.
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    if (!patch->is_object()) return std::unexpected(ApiError(400, "Configuration attendue (objet JSON)."));
    json document;
    {
        ConnLease lease = state.pool->acquire_connection();
        document = admin::merge_editor_config(*lease, *patch);
        // Stored and journalled before the push, the reverse of change_platform_admins: here the
        // local copy counts even when the cloud cannot be reached.
        admin::save_editor_config(*lease, document);
        admin::insert_admin_audit(*lease, caller, "-", "config", "Configuration éditeur mise à jour");
    }
    auto pushed = admin::push_editor_config(cloud_of(state), document);
    // A failed push does not fail the request. It is logged, and the answer says ok with "durable"
    // false, so the console can tell that the change is held by this server only.
    if (!pushed) log_line("config éditeur", "NON rendue durable (Supabase) : " + pushed.error());
    json body = json::object();
    body["ok"] = true;
    body["durable"] = pushed.has_value();
    body["config"] = std::move(document);
    return json_200(body);
}

ApiResult<Response> admin_commerces(AppState& state, const Request& req) {
    TV_TRY(admin::require_platform_admin(state, req.headers));
    TV_TRY_ASSIGN(auto entries, admin::list_admin_commerces(state));
    json body = json::object();
    body["commerces"] = std::move(entries);
    return json_200(body);
}

ApiResult<Response> admin_trash_commerce(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto input, decode_body<records::AdminMotDePasseBody>(req));
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    // The password is checked on top of the session, before any connection is leased; a refusal
    // leaves the commerce as it was.
    TV_TRY(admin::check_admin_password(cloud_of(state), caller, input.password));
    std::string id(req.param("id"));
    {
        ConnLease lease = state.pool->acquire_connection();
        // A failure here returns before the mark and the journal row are written, so neither
        // records a trashing that did not happen. The mark set next is what the purge route later
        // demands.
        if (auto st = admin::set_commerce_deleted_flag(*lease, id, true); !st)
            return std::unexpected(internal_error(st.error()));
        admin::set_trash_mark(*lease, id);
        admin::insert_admin_audit(*lease, caller, id, "corbeille", "Mise en corbeille (accès coupé, récupérable)");
    }
    json body = json::object();
    body["ok"] = true;
    return json_200(body);
}

// Undoes admin_trash_commerce and asks for no password. Clearing the mark matters as much as the
// flag: a restored commerce must be put in the trash again before it can be purged.
ApiResult<Response> admin_restore_commerce(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    std::string id(req.param("id"));
    {
        ConnLease lease = state.pool->acquire_connection();
        if (auto st = admin::set_commerce_deleted_flag(*lease, id, false); !st)
            return std::unexpected(internal_error(st.error()));
        admin::clear_trash_mark(*lease, id);
        admin::insert_admin_audit(*lease, caller, id, "restauration", "Restauré depuis la corbeille (accès rétabli)");
    }
    json body = json::object();
    body["ok"] = true;
    return json_200(body);
}

ApiResult<Response> admin_purge_commerce(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto input, decode_body<records::AdminMotDePasseBody>(req));
    TV_TRY_ASSIGN(std::string caller, admin::require_platform_admin(state, req.headers));
    TV_TRY(admin::check_admin_password(cloud_of(state), caller, input.password));
    std::string id(req.param("id"));
    {
        ConnLease lease = state.pool->acquire_connection();
        // Deletion takes two steps: without the mark left by the trash route the purge stops with
        // 400, before the cloud or the local rows are touched. A failed read is an error, not a
        // missing mark.
        auto marked = admin::has_trash_mark(*lease, id);
        if (!marked) return std::unexpected(internal_error(marked.error()));
        if (!*marked)
            return std::unexpected(
                ApiError(400, "Mets d'abord le commerce en corbeille (Supprimer) avant de purger."));
    }
    // Sent with the caller's own bearer token, empty when the request has none. A refusal by the
    // cloud does not stop the local purge; it is logged, written in the journal row and returned
    // in "cloud_erreur".
    auto cloud = admin::purge_commerce_in_cloud(cloud_of(state), bearer_token(req.headers).value_or(""), id);
    if (!cloud) log_line("purge", "cloud REFUSÉE pour " + id + " : " + cloud.error());
    // A second lease, taken once the cloud has answered. The journal row precedes the local
    // deletion and its text depends on the cloud's result, so it cannot be written earlier.
    ConnLease lease = state.pool->acquire_connection();
    admin::insert_admin_audit(*lease, caller, id, "purge",
                              cloud ? std::string("PURGE DÉFINITIVE (locale + cloud)")
                                    : "PURGE DÉFINITIVE (LOCALE SEULEMENT — cloud refusé : " + cloud.error() + ")");
    if (auto st = admin::purge_commerce(*lease, id); !st) return std::unexpected(internal_error(st.error()));
    json body = json::object();
    body["ok"] = true;
    body["cloud"] = cloud.has_value();
    body["cloud_erreur"] = cloud ? json(nullptr) : json(cloud.error());
    return json_200(body);
}

ApiResult<Response> admin_stats(AppState& state, const Request& req) {
    TV_TRY(admin::require_platform_admin(state, req.headers));
    TV_TRY_ASSIGN(auto entries, admin::list_admin_commerces(state));
    int64_t trashed = 0;
    for (const auto& e : entries) {
        auto it = e.find("supprime");
        // An entry without the field, or with something other than a boolean in it, counts as not
        // trashed.
        if (it != e.end() && it->is_boolean() && it->get<bool>()) ++trashed;
    }
    int64_t members = 0;
    {
        ConnLease lease = state.pool->acquire_connection();
        // Counts the rows of memberships. A failed read leaves the figure at 0 rather than failing
        // the whole answer.
        auto count = db::query_i64(*lease, "SELECT COUNT(*) FROM memberships");
        if (count && *count) members = **count;
    }
    json body = json::object();
    // Trashed commerces are left out of the total: 12 entries of which 3 are trashed give
    // "commerces_total" 9 and "supprimes" 3.
    body["commerces_total"] = static_cast<int64_t>(entries.size()) - trashed;
    body["supprimes"] = trashed;
    body["utilisateurs"] = members;
    return json_200(body);
}

// The cloud copy of the journal (every server of the project) when it can be
// read, else this server's own rows.
ApiResult<Response> list_admin_audit(AppState& state, const Request& req) {
    TV_TRY(admin::require_platform_admin(state, req.headers));
    const CloudClient& cloud = cloud_of(state);
    std::vector<json> fleet;
    // Used only to put names on the cloud rows. When the fetch fails the list stays empty and
    // names come from the local database alone.
    if (auto fetched = admin::fetch_fleet(cloud)) fleet = std::move(*fetched);

    std::optional<json> cloud_rows;
    // Without a service key no request is made and the local rows answer.
    if (cloud.config.service_role_key) {
        HttpAnswer answer = cloud_send(cloud, "GET", cloud.config.url + "/rest/v1/admin_audit?select=*&order=at.desc&limit=200",
                                       key_headers(cloud, KeyMode::Service, {}), std::nullopt);
        // Only a 2xx answer holding a JSON array counts; a refusal, a network failure or an
        // unreadable body leaves cloud_rows empty and leads to the local rows. An empty array is a
        // valid answer and gives an empty journal, not the local one.
        if (answer.received && answer.status >= 200 && answer.status <= 299) {
            auto value = records::decode_cloud_value(answer.body);
            if (value && value->is_array()) cloud_rows = std::move(*value);
        }
    }

    json entries = json::array();
    if (cloud_rows) {
        std::map<std::string, std::string> names;
        for (const auto& f : fleet) {
            auto id = f.find("commerce_id");
            auto nom = f.find("nom");
            if (id == f.end() || nom == f.end() || !id->is_string() || !nom->is_string()) continue;
            // A blank name is passed over, so that it does not hide the identifier shown when no
            // name is known.
            if (trim_unicode(nom->get_ref<const std::string&>()).empty()) continue;
            names[id->get<std::string>()] = nom->get<std::string>();
        }
        {
            ConnLease lease = state.pool->acquire_connection();
            // Runs after the fleet, so a local name replaces the fleet's for the same commerce:
            // "A" from the fleet and "B" here shows "B". A blank local name replaces nothing.
            for (auto& [id, name] : admin::local_commerce_names(*lease))
                if (!trim_unicode(name).empty()) names[id] = name;
        }
        // A missing, null or non-string field becomes an empty text, so one odd row cannot make
        // the conversion throw and lose the whole answer.
        auto text_of = [](const json& row, const char* key) -> std::string {
            auto it = row.find(key);
            return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
        };
        for (const auto& row : *cloud_rows) {
            if (!row.is_object()) continue;
            json e = json::object();
            auto at = row.find("at");
            // Copied as the cloud gave it, whatever its JSON type, and null when absent.
            e["at"] = at != row.end() ? *at : json(nullptr);
            e["admin"] = text_of(row, "admin_email");
            std::string commerce_id = text_of(row, "commerce_id");
            auto name = names.find(commerce_id);
            // Falls back to the identifier, for instance for a commerce purged since that neither
            // source names any longer.
            e["commerce"] = name != names.end() ? name->second : commerce_id;
            e["commerce_id"] = commerce_id;
            e["action"] = text_of(row, "action");
            e["detail"] = text_of(row, "detail");
            entries.push_back(std::move(e));
        }
    } else {
        ConnLease lease = state.pool->acquire_connection();
        auto rows = admin::read_local_admin_audit(*lease);
        // The local rows are the last source, so a failed read here is an error for the caller.
        // These rows already carry the commerce's name, and the objects built have the same keys
        // as those from the cloud.
        if (!rows) return std::unexpected(internal_error(rows.error()));
        for (const auto& r : *rows) {
            json e = json::object();
            e["at"] = r.at ? json(*r.at) : json(nullptr);
            e["admin"] = r.admin;
            e["commerce_id"] = r.commerce_id;
            e["commerce"] = r.commerce;
            e["action"] = r.action;
            e["detail"] = r.detail;
            entries.push_back(std::move(e));
        }
    }
    json body = json::object();
    body["interventions"] = std::move(entries);
    return json_200(body);
}

}  // namespace

}  // namespace tarveno

#include "server/routes/sync.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/entity_types.hpp"
#include "records/sync.hpp"
#include "server/app_state.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/sync_authorization.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/views/sync.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

[[nodiscard]] ApiResult<Response> list_conflicts_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> resolve_conflict_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> sync_diagnostics_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> sync_push_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<void> check_push_caller(AppState& state, const Request& req);

}  // namespace

std::vector<Route> sync_routes() {
    return {
        {.method = "GET", .path = "/api/conflits", .handler = &list_conflicts_route},
        {.method = "POST", .path = "/api/conflits/:id/resoudre", .handler = &resolve_conflict_route},
        {.method = "GET", .path = "/api/sync/diagnostics", .handler = &sync_diagnostics_route},
        // Pushes into the cloud journal: run on the blocking pool. Its body
        // has room for one record of the largest that any route writes.
        {.method = "POST",
         .path = "/api/sync/push",
         .handler = &sync_push_route,
         .body_limit = kSyncPushBodyLimit,
         .blocking = true,
         .check_head = &check_push_caller},
    };
}

namespace {

// The member's settings permission, checked on a held connection.
[[nodiscard]] ApiResult<void> require_settings(db::Connection& conn, const MemberContext& member) {
    auto r = require_permission(conn, member.membership_id, member.role, PermissionKey::EditSettings);
    if (!r) return std::unexpected(error_status(r.error()));
    return {};
}

ApiResult<Response> list_conflicts_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY(require_settings(*lease, member));
    std::string body;
    JsonWriter w(body);
    Status written = read::write_open_conflicts(*lease, member.commerce_id, w);
    if (!written) return std::unexpected(internal_error(written.error()));
    return Response::json(200, std::move(body));
}

ApiResult<Response> resolve_conflict_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ResoudreConflitBody body, decode_body<records::ResoudreConflitBody>(req));
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    std::string note = body.note ? trim_unicode(*body.note) : std::string();
    if (note.empty()) return std::unexpected(ApiError(400, "Décrivez la correction effectuée avant d'acquitter ce conflit."));
    auto lease = state.pool->acquire_connection();
    TV_TRY(require_settings(*lease, member));
    std::string now = now_rfc3339();
    auto resolved = sync::resolve_open_conflict(*lease, member.commerce_id, id, member.account_id, now, note);
    if (!resolved) return std::unexpected(internal_error(resolved.error()));
    if (!*resolved) return std::unexpected(ApiError(404, "Conflit introuvable ou déjà résolu."));
    append_audit_log(*lease, member, "conflict_resolve", "Conflit de synchro " + id + " acquitté : " + note, id,
                     std::nullopt);
    return json_answer(json{{"ok", true}});
}

ApiResult<Response> sync_diagnostics_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(MemberContext member, require_member(state, req.headers));
    auto lease = state.pool->acquire_connection();
    TV_TRY(require_settings(*lease, member));
    auto answer = read::read_sync_diagnostics(*lease, member.commerce_id);
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return json_answer(*answer);
}

// Which records an owner who is not yet a member here may push first.
bool bootstrap_allows(const records::PendingOp& op, const std::optional<json>& payload) {
    return first_push_allows(op.entity_type, op.operation, payload);
}

// The memberships that the push's records write or whose overrides they set.
std::vector<std::string> memberships_written(const std::vector<records::PendingOp>& ops,
                                             const std::string& commerce_id) {
    std::set<std::string> ids;
    for (const auto& op : ops) {
        if (op.commerce_id != commerce_id || op.operation == "delete") continue;
        const sync::EntityType* type = sync::find_entity_type(op.entity_type);
        if (type == nullptr) continue;
        if (type->push_check == sync::PushCheck::Membership ||
            type->push_check == sync::PushCheck::MembershipOverrides)
            ids.insert(op.entity_id);
    }
    return {ids.begin(), ids.end()};
}

// What the cloud journal knows of the member rows that the push writes, and
// that the relay may not have pulled yet: the memberships of which it holds a
// removal in this commerce (the relay's own earlier pushes included; a removal
// that another commerce's owner wrote in her own journal refuses nothing
// here), and the memberships and accounts that the relay neither holds nor
// keeps aside and of which it holds no record in any commerce (the only rows
// that the member rules judge as new: accounts are shared between commerces,
// and a record held anywhere only makes the push wait). The journal
// is asked with no connection held. Rows it cannot be asked about stay
// unknown, and their records are refused for now; removals that it cannot be
// asked about fail the push, whose records stay pending.
ApiResult<void> ask_journal_about_members(AppState& state, const std::vector<records::PendingOp>& ops,
                                          const std::string& commerce_id, PushedMemberRows& pushed) {
    std::map<std::string, std::set<std::string>> unheld;  // entity type -> ids
    {
        auto lease = state.pool->acquire_connection();
        for (const auto& op : ops) {
            if (op.commerce_id != commerce_id) continue;
            auto named = names_unheld_member_row(*lease, op.entity_type, op.entity_id, op.operation);
            if (!named) return std::unexpected(internal_error(named.error()));
            if (*named) unheld[op.entity_type].insert(op.entity_id);
        }
    }
    if (const auto written = memberships_written(ops, commerce_id); !written.empty()) {
        auto removed = journal_entity_ids(*state.cloud, "membership", written, "delete", commerce_id);
        if (!removed)
            return std::unexpected(internal_error("journal du cloud illisible : " + removed.error()));
        pushed.removed_in_journal.insert(removed->begin(), removed->end());
    }
    std::set<std::string, std::less<>>& unknown = pushed.unknown_ids;
    for (const auto& [type, ids] : unheld) {
        const std::vector<std::string> list(ids.begin(), ids.end());
        auto known = journal_entity_ids(*state.cloud, type, list);
        if (!known) {
            log_line("sync/push", "journal du cloud illisible (" + type + ") : " + known.error() +
                                      " — ces opérations sont refusées pour l'instant");
            continue;
        }
        for (const auto& id : list)
            if (!known->contains(id)) unknown.insert(id);
    }
    return {};
}

// An audit row pushed through the relay carries the pushing account.
void stamp_audit_provenance(sync::PendingOp& op, const std::string& account_id, std::optional<json> payload) {
    if (op.entity_type != "audit" || !payload || account_id.empty()) return;
    if (!payload->is_object()) return;
    (*payload)["_provenance"] = account_id;
    op.payload = dump_json(*payload);
}

ApiResult<void> require_relay_configured(const AppState& state) {
    if (!state.cloud || !state.cloud->config.service_role_key || state.cloud->config.service_role_key->empty()) {
        return std::unexpected(ApiError(503, "Relais de synchro cloud v3 non configuré (service_role absent)."));
    }
    return {};
}

// Who may send a push body, from the request's head: a member of a commerce
// of this relay, or the holder of a cloud token who may own a commerce that
// the relay does not hold yet (the body names it; the route asks the cloud).
ApiResult<void> check_push_caller(AppState& state, const Request& req) {
    TV_TRY(require_relay_configured(state));
    auto caller = resolve_member(state, req.headers);
    if (caller) return {};
    if (caller.error().status != 403 || !bearer_token(req.headers)) return std::unexpected(caller.error());
    return {};
}

ApiResult<Response> sync_push_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::SyncPushBody body, decode_body<records::SyncPushBody>(req));
    TV_TRY(require_relay_configured(state));
    std::string commerce_id;
    std::optional<MemberContext> member;
    auto caller = require_member(state, req.headers);
    if (caller) {
        member = *caller;
        commerce_id = caller->commerce_id;
    } else {
        if (caller.error().status != 403) return std::unexpected(caller.error());
        const ApiError refusal = caller.error();
        auto token = bearer_token(req.headers);
        if (!token || body.ops.empty()) return std::unexpected(refusal);
        const std::string& first = body.ops.front().commerce_id;
        for (const auto& op : body.ops)
            if (op.commerce_id != first) return std::unexpected(refusal);
        {
            auto lease = state.pool->acquire_connection();
            auto exists = db::query_i64(*lease, "SELECT EXISTS(SELECT 1 FROM commerces WHERE id=?1)", first);
            if (!exists || exists->value_or(1) != 0) return std::unexpected(refusal);
        }
        auto role = fetch_commerce_role(*state.cloud, *token, first);
        if (!role || *role != "owner") return std::unexpected(refusal);
        commerce_id = first;
    }

    // A record is judged on the rows held here and on those that the records
    // accepted before it in this push will write.
    PushedMemberRows pushed;
    if (member) {
        TV_TRY(ask_journal_about_members(state, body.ops, commerce_id, pushed));
    }
    std::vector<sync::PendingOp> accepted;
    json rejected = json::array();
    {
        auto lease = state.pool->acquire_connection();
        for (const auto& op : body.ops) {
            auto refuse = [&](const char* reason) { rejected.push_back(json{{"id", op.id}, {"reason", reason}}); };
            if (op.commerce_id != commerce_id) {
                refuse("op d'un autre commerce");
                continue;
            }
            // The payload is read as the appliers will read it: one they would
            // refuse never reaches the journal, whoever pushes it.
            auto read = sync::apply::read_record_payload(op.entity_type, op.entity_id, op.payload);
            if (!read) {
                rejected.push_back(json{{"id", op.id}, {"reason", stored_text(read.error().reason())}});
                continue;
            }
            // So is a record whose time is no time: it would keep nothing anywhere.
            if (auto unreadable = sync::apply::unreadable_time(op.entity_type, op.created_at, *read ? &**read : nullptr)) {
                rejected.push_back(json{{"id", op.id}, {"reason", stored_text(*unreadable)}});
                continue;
            }
            if (member) {
                auto verdict =
                    judge_sync_op(*lease, *member, op.entity_type, op.entity_id, op.operation, *read, pushed,
                                  sync::WriteStamp{Stamp(op.created_at), op.id});
                // A rule whose data cannot be read refuses the whole request:
                // the records stay pending on the pushing side.
                if (!verdict) return std::unexpected(internal_error(verdict.error()));
                if (*verdict) {
                    rejected.push_back(json{{"id", op.id}, {"reason", **verdict}});
                    continue;
                }
            } else if (!bootstrap_allows(op, *read)) {
                refuse("type d'opération non autorisé au premier envoi (bootstrap)");
                continue;
            }
            if (!is_known_entity_type(op.entity_type)) {
                log_line("sync/push", "\u26A0\uFE0F TYPE D'OP INCONNU accepté (poussé par un administrateur) : type=" +
                                          op.entity_type + " id=" + op.id + " commerce=" + commerce_id + " membre=" +
                                          (member ? member->membership_id : std::string()) +
                                          " — à mapper dans permissions::perms_metier_pour_op");
            }
            sync::PendingOp out{op.id,        op.commerce_id, op.entity_type, op.entity_id, op.operation,
                                op.payload,   op.origin_device, op.created_at};
            stamp_audit_provenance(out, member ? member->account_id : std::string(), std::move(*read));
            accepted.push_back(std::move(out));
        }
    }
    if (!accepted.empty()) {
        auto pushed = upsert_sync_operations(*state.cloud, accepted, "");
        if (!pushed) return std::unexpected(internal_error(pushed.error()));
    }
    json ids = json::array();
    for (const auto& op : accepted) ids.push_back(op.id);
    json answer = json::object();
    answer["accepted"] = std::move(ids);
    answer["rejected"] = std::move(rejected);
    return json_answer(answer);
}

}  // namespace

}  // namespace tarveno

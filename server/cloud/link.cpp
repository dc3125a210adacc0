#include "server/cloud/link.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/vault.hpp"

namespace tarveno {

namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, commerce_id, value, updated_at) "
    "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
    "ON CONFLICT(key, commerce_id) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

constexpr std::string_view kStampLastSync =
    "INSERT INTO settings (key, commerce_id, value, updated_at) "
    "VALUES ('_cloud_last_sync', ?1, strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
    "strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
    "ON CONFLICT(key, commerce_id) DO UPDATE SET value = excluded.value, "
    "updated_at = excluded.updated_at";

Status write_setting(db::Connection& conn, std::string_view key, std::string_view commerce_id,
                     std::string_view value) {
    // Bound as std::string: an empty view without storage would bind NULL.
    return db::execute(conn, kUpsertSetting, std::string(key), std::string(commerce_id), std::string(value));
}

void upsert_setting(db::Connection& conn, std::string_view key, std::string_view commerce_id,
                    std::string_view value) {
    (void)write_setting(conn, key, commerce_id, value);
}

}  // namespace

std::string pool_commerce_key(const DbPool& pool, std::string_view commerce_id) {
    return std::to_string(reinterpret_cast<uintptr_t>(&pool)) + ":" + std::string(commerce_id);
}

std::optional<std::string> get_setting_value(db::Connection& conn, std::string_view key,
                                             std::string_view commerce_id) {
    auto v =
        db::query_text(conn, "SELECT value FROM settings WHERE key=?1 AND commerce_id=?2", key, commerce_id);
    if (!v || !*v || (*v)->empty()) return std::nullopt;
    return **v;
}

std::string get_cloud_state(db::Connection& conn, std::string_view commerce_id) {
    if (!get_cloud_refresh_token(conn, commerce_id)) {
        return std::string(has_pending_cloud_email(conn, commerce_id) ? cloud_state::kPending
                                                                      : cloud_state::kAbsent);
    }
    auto stored = get_setting_value(conn, "_cloud_state", commerce_id);
    return stored ? *stored : std::string(cloud_state::kConnected);
}

void set_cloud_state(db::Connection& conn, std::string_view commerce_id, std::string_view state) {
    upsert_setting(conn, "_cloud_state", commerce_id, state);
}

std::string cloud_state_from_error(std::string_view error_text) {
    return std::string(error_text.find("expir") != std::string_view::npos ? cloud_state::kExpired
                                                                          : cloud_state::kPending);
}

std::optional<std::string> get_cloud_refresh_token(db::Connection& conn, std::string_view commerce_id) {
    auto v = db::query_text(
        conn, "SELECT value FROM settings WHERE key='_cloud_refresh_token' AND commerce_id=?1", commerce_id);
    std::optional<std::string> stored;
    if (v && *v) stored = **v;
    return resolve_refresh_token(stored, commerce_id);
}

std::optional<std::string> resolve_refresh_token(const std::optional<std::string>& stored,
                                                 std::string_view commerce_id) {
    if (!stored || stored->empty()) return std::nullopt;
    if (*stored == kVaultMarker) return vault_get(commerce_id);
    return stored;
}

bool has_pending_cloud_email(db::Connection& conn, std::string_view commerce_id) {
    auto v = db::query_i64(
        conn,
        "SELECT EXISTS(SELECT 1 FROM settings WHERE key='_cloud_pending_email' AND commerce_id=?1 "
        "AND COALESCE(value,'')<>'') AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='_cloud_refresh_token' AND commerce_id=?1 AND COALESCE(value,'')<>'')",
        commerce_id);
    return v && *v && **v != 0;
}

void set_cloud_pending_email(db::Connection& conn, std::string_view commerce_id, std::string_view email) {
    upsert_setting(conn, "_cloud_pending_email", commerce_id, email);
}

std::optional<std::string> pending_cloud_email(db::Connection& conn, std::string_view commerce_id) {
    auto v = db::query_text(
        conn, "SELECT value FROM settings WHERE key='_cloud_pending_email' AND commerce_id=?1", commerce_id);
    if (!v || !*v) return std::nullopt;
    return **v;
}

void clear_cloud_pending_email(db::Connection& conn, std::string_view commerce_id) {
    (void)db::execute(conn, "DELETE FROM settings WHERE commerce_id=?1 AND key='_cloud_pending_email'",
                      commerce_id);
}

std::string login_cloud_state(db::Connection& conn, std::string_view commerce_id) {
    auto token = db::query_text(
        conn, "SELECT value FROM settings WHERE key='_cloud_refresh_token' AND commerce_id=?1", commerce_id);
    bool linked = token && *token && !(*token)->empty();
    if (!linked) return std::string(has_pending_cloud_email(conn, commerce_id) ? "pending" : "absent");
    auto stored = db::query_text(
        conn, "SELECT value FROM settings WHERE key='_cloud_state' AND commerce_id=?1", commerce_id);
    if (stored && *stored && !(*stored)->empty()) return **stored;
    return "connected";
}

void save_cloud_link(db::Connection& conn, std::string_view commerce_id, std::string_view email,
                     std::string_view refresh_token) {
    bool in_vault = vault_set(commerce_id, refresh_token).has_value();
    upsert_setting(conn, "_cloud_email", commerce_id, email);
    upsert_setting(conn, "_cloud_refresh_token", commerce_id, in_vault ? kVaultMarker : refresh_token);
}

Status store_cloud_link(db::Connection& conn, std::string_view commerce_id, const NewCloudLink& link,
                        const std::function<Status()>& also) {
    const std::optional<std::string> earlier = vault_get(commerce_id);
    const bool in_vault = vault_set(commerce_id, link.refresh_token).has_value();
    Status written = [&]() -> Status {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
        TV_TRY(write_setting(conn, "_cloud_email", commerce_id, link.email));
        TV_TRY(write_setting(conn, "_cloud_refresh_token", commerce_id,
                             in_vault ? kVaultMarker : std::string_view(link.refresh_token)));
        TV_TRY(write_setting(conn, "_cloud_state", commerce_id, cloud_state::kConnected));
        if (link.stamp_last_sync) TV_TRY(db::execute(conn, kStampLastSync, std::string(commerce_id)));
        if (link.clear_pending_email)
            TV_TRY(db::execute(conn,
                               "DELETE FROM settings WHERE commerce_id=?1 AND key='_cloud_pending_email'",
                               std::string(commerce_id)));
        if (also) TV_TRY(also());
        return txn.commit();
    }();
    if (!written && in_vault) {
        // The settings were rolled back: the store goes back to what they name.
        if (earlier)
            (void)vault_set(commerce_id, *earlier);
        else
            vault_delete(commerce_id);
    }
    return written;
}

void store_refresh_token(db::Connection& conn, std::string_view commerce_id, std::string_view refresh_token) {
    bool in_vault = vault_set(commerce_id, refresh_token).has_value();
    upsert_setting(conn, "_cloud_refresh_token", commerce_id, in_vault ? kVaultMarker : refresh_token);
}

namespace {

// One session refresh of a commerce under way, and its outcome for the
// callers that arrive while it runs.
struct RefreshFlight {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    SharedRefresh outcome;
};

std::mutex g_flights_lock;
std::unordered_map<std::string, std::shared_ptr<RefreshFlight>> g_flights;

SharedRefresh run_refresh(DbPool& pool, const CloudClient& client, std::string_view commerce_id) {
    SharedRefresh out;
    std::optional<std::string> token;
    {
        ConnLease lease = pool.acquire_connection();
        token = get_cloud_refresh_token(*lease, commerce_id);
    }
    if (!token) {
        out.session = cloud_fail("aucune session cloud enregistrée pour ce commerce");
        return out;
    }
    out.had_token = true;
    out.session = refresh_session(client, *token);
    ConnLease lease = pool.acquire_connection();
    if (out.session) {
        // Each refresh token serves once: the one just returned replaces it.
        store_refresh_token(*lease, commerce_id, out.session->refresh_token);
    } else {
        out.token_still_current = get_cloud_refresh_token(*lease, commerce_id) == token;
    }
    return out;
}

}  // namespace

SharedRefresh refresh_commerce_session(DbPool& pool, const CloudClient& client,
                                       std::string_view commerce_id) {
    // The cloud takes each refresh token once: two refreshes of one commerce
    // at the same time would spend the same token and one of them would fail
    // (or, worse, store a token that the other already rotated away). The
    // first caller runs the refresh; those that come while it runs wait for
    // its outcome. No lock is held while the cloud answers.
    // Keyed by database too: one process may serve several (tests do).
    const std::string key = pool_commerce_key(pool, commerce_id);
    std::shared_ptr<RefreshFlight> flight;
    bool leader = false;
    {
        std::lock_guard guard(g_flights_lock);
        auto& slot = g_flights[key];
        if (!slot) {
            slot = std::make_shared<RefreshFlight>();
            leader = true;
        }
        flight = slot;
    }
    if (!leader) {
        std::unique_lock wait(flight->lock);
        flight->finished.wait(wait, [&] { return flight->done; });
        return flight->outcome;
    }
    SharedRefresh outcome = run_refresh(pool, client, commerce_id);
    {
        std::lock_guard guard(g_flights_lock);
        g_flights.erase(key);
    }
    {
        std::lock_guard guard(flight->lock);
        flight->outcome = outcome;
        flight->done = true;
    }
    flight->finished.notify_all();
    return outcome;
}

CloudResult<AuthSession> refresh_linked_session(DbPool& pool, const CloudClient& client,
                                                std::string_view commerce_id) {
    SharedRefresh outcome = refresh_commerce_session(pool, client, commerce_id);
    ConnLease lease = pool.acquire_connection();
    if (!outcome.had_token) {
        set_cloud_state(
            *lease, commerce_id,
            has_pending_cloud_email(*lease, commerce_id) ? cloud_state::kPending : cloud_state::kAbsent);
    } else if (outcome.session) {
        set_cloud_state(*lease, commerce_id, cloud_state::kConnected);
    } else if (outcome.token_still_current) {
        // A refresh that ran meanwhile may have rotated the token we sent: the
        // link is then not expired, and its state is left to that refresh.
        set_cloud_state(*lease, commerce_id, cloud_state_from_error(outcome.session.error()));
    }
    return outcome.session;
}

void set_cloud_last_sync(db::Connection& conn, std::string_view commerce_id) {
    (void)db::execute(conn, kStampLastSync, commerce_id);
}

void delete_cloud_link(db::Connection& conn, std::string_view commerce_id) {
    (void)db::execute(conn,
                      "DELETE FROM settings WHERE commerce_id=?1 AND key IN ('_cloud_email', "
                      "'_cloud_refresh_token', '_cloud_state', '_cloud_last_sync', '_cloud_pending_email')",
                      commerce_id);
    vault_delete(commerce_id);
}

namespace {

// The keys of a link that go with the installation (its token, state and
// e-mail), the same three in both statements.
constexpr std::string_view kReadInstallationLinks =
    "SELECT s.commerce_id, s.key, s.value, s.updated_at FROM settings t JOIN settings s "
    "ON s.commerce_id = t.commerce_id "
    "AND s.key IN ('_cloud_refresh_token', '_cloud_state', '_cloud_email') "
    "WHERE t.key = '_cloud_refresh_token' AND COALESCE(t.value, '') <> '' ORDER BY s.commerce_id, s.key";
constexpr std::string_view kRemoveInstallationLink =
    "DELETE FROM settings WHERE commerce_id = ?1 "
    "AND key IN ('_cloud_refresh_token', '_cloud_state', '_cloud_email')";

}  // namespace

Result<std::vector<InstallationLink>> read_installation_links(db::Connection& conn) {
    std::vector<InstallationLink> links;
    db::Stmt st = conn.prepare(kReadInstallationLinks);
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        std::string commerce_id = st.text(0);
        if (links.empty() || links.back().commerce_id != commerce_id)
            links.push_back(InstallationLink{std::move(commerce_id), {}});
        links.back().rows.push_back({st.text(1), st.opt_text(2), st.text(3)});
    }
    return links;
}

Result<std::vector<std::string>> write_installation_links(db::Connection& conn,
                                                          const std::vector<InstallationLink>& links) {
    std::vector<std::string> written;
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    for (const auto& link : links) {
        TV_TRY_ASSIGN(auto held, db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM commerces WHERE id = ?1)",
                                               link.commerce_id));
        if (held.value_or(0) == 0) continue;
        TV_TRY(db::execute(conn, kRemoveInstallationLink, link.commerce_id));
        for (const auto& row : link.rows)
            TV_TRY(db::execute(
                conn, "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES (?1, ?2, ?3, ?4)",
                row.key, link.commerce_id, row.value, row.updated_at));
        written.push_back(link.commerce_id);
    }
    TV_TRY(txn.commit());
    return written;
}

namespace {

// Refusals named one by one in the log line; the others are counted.
constexpr size_t kRefusalsNamedInLog = 5;
// Bytes of a refusal's reason in the log line (the receiving side writes it).
constexpr size_t kRefusalReasonInLog = 200;

// One bounded line for a push's refusals: their count, the first few ids
// with their reasons, and where the whole list is kept (a page of refusals
// named in full made a line of tens of kilobytes at every cycle).
std::string refusal_line(const std::vector<RejectedOp>& rejected) {
    std::string line = "\n[synchro] " + std::to_string(rejected.size()) +
                       " opération(s) REFUSÉE(S) par le relais (non synchronisées, conservées en attente) : ";
    const size_t named = std::min(rejected.size(), kRefusalsNamedInLog);
    for (size_t i = 0; i < named; ++i) {
        if (i > 0) line += ", ";
        line += stored_text(rejected[i].id, kRefusalReasonInLog) + " (" +
                stored_text(rejected[i].reason, kRefusalReasonInLog) + ")";
    }
    if (rejected.size() > named) line += " et " + std::to_string(rejected.size() - named) + " autre(s)";
    line += " ; liste complète : GET /api/sync/diagnostics (table sync_rejected_ops)";
    return line;
}

}  // namespace

void record_push_result(db::Connection& conn, std::string_view commerce_id,
                        const std::vector<PendingOp>& pushed, const PushResult& result) {
    if (result.accepted.empty() && result.rejected.empty()) return;
    // One write transaction under the writer lock for the whole answer (a
    // thousand marks cost one commit); when it cannot begin, each statement
    // still runs on its own.
    auto txn = db::Txn::begin(conn);
    if (!result.accepted.empty()) {
        // Only ids that this push actually sent are marked: a relay answer that
        // names other records must not mark changes that never left.
        std::unordered_set<std::string_view> sent;
        for (const auto& op : pushed) sent.insert(op.id);
        std::vector<std::string> ids;
        for (const auto& id : result.accepted) {
            if (sent.contains(id)) ids.push_back(id);
        }
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
        std::string marker = "pousse-" + std::to_string(secs < 0 ? 0 : secs);
        if (!ids.empty()) (void)sync::mark_sync_ops_synced(conn, ids, marker);
    }
    if (!result.rejected.empty()) {
        const TimePoint now = now_utc();
        const std::string now_text = format_rfc3339(now);
        std::unordered_map<std::string_view, std::string_view> types;
        for (const auto& op : pushed) types.emplace(op.id, op.entity_type);
        for (const auto& r : result.rejected) {
            auto it = types.find(r.id);
            std::string type = it == types.end() ? std::string() : std::string(it->second);
            auto attempts = db::query_i64(
                conn,
                "INSERT INTO sync_rejected_ops (op_id, commerce_id, entity_type, reason, first_seen, "
                "last_seen, attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1) "
                "ON CONFLICT(op_id) DO UPDATE SET reason = excluded.reason, "
                "last_seen = excluded.last_seen, attempts = sync_rejected_ops.attempts + 1 "
                "RETURNING attempts",
                r.id, commerce_id, type, stored_text(r.reason), now_text);
            // The refused record stays pending and goes again, behind the
            // records never refused, once the wait of its count of refusals
            // has passed. Only records that this push sent are marked, as for
            // the accepted. When the count cannot be read, the longest wait.
            if (it == types.end()) continue;
            const int64_t refusals = attempts && *attempts ? **attempts : INT64_MAX;
            (void)sync::mark_sync_op_refused(conn, commerce_id, r.id,
                                             format_rfc3339(now + sync::refused_retry_delay(refusals)));
        }
        log_raw(refusal_line(result.rejected));
    }
    if (txn) (void)txn->commit();
}

}  // namespace tarveno

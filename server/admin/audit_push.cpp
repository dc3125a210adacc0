/*
 * Drains undelivered journal rows to the cloud in batches, driven by one detached thread. A cycle
 * reads a batch, posts it as one JSON array and marks the rows only after the cloud has accepted
 * them. A failed send or a refused one marks nothing, so a later cycle picks the same rows up
 * again.
 */
#include "server/admin/audit_push.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "server/admin/journal.hpp"

namespace tarveno::admin {

namespace {

// Gives an absent value as JSON null, so that every row object carries the same keys, which a
// PostgREST bulk insert requires.
nlohmann::json opt_text(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Sends one batch per call: a backlog of 450 rows takes three cycles (200, 200, 50).
void run_audit_push_cycle(DbPool& pool, const CloudClient& client) {
    if (!client.config.service_role_key) return;
    std::vector<AdminAuditEntry> batch;
    {
        ConnLease lease = pool.acquire_connection();
        batch = pending_admin_audit_rows(*lease, kAuditPushBatch);
    }
    if (batch.empty()) return;

    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : batch) {
        nlohmann::json row = nlohmann::json::object();
        row["id"] = r.id;
        row["at"] = r.at;
        row["admin_email"] = opt_text(r.admin_email);
        row["commerce_id"] = opt_text(r.commerce_id);
        row["action"] = opt_text(r.action);
        row["detail"] = opt_text(r.detail);
        rows.push_back(std::move(row));
    }
    HttpHeaders headers = key_headers(client, KeyMode::Service, {});
    // A row whose answer or mark was lost is sent again although the cloud already has it; this
    // makes the insert skip it instead of failing the batch.
    headers.emplace_back("Prefer", "return=minimal, resolution=ignore-duplicates");
    HttpAnswer answer =
        cloud_send(client, "POST", client.config.url + "/rest/v1/admin_audit", headers, dump_json(rows));
    if (!answer.received) {
        log_line("audit-cloud", "push audit : push audit : " + answer.error);
        return;
    }
    if (answer.status < 200 || answer.status > 299) {
        log_line("audit-cloud", "push audit : audit : " + status_text(answer.status) + " " + answer.body);
        return;
    }
    std::string mark = now_rfc3339();
    ConnLease lease = pool.acquire_connection();
    mark_admin_audit_delivered(*lease, batch, mark);
}

void start_audit_push_task(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client) {
    std::thread([pool = std::move(pool), client = std::move(client)] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            if (pool && client) run_audit_push_cycle(*pool, *client);
        }
    }).detach();
}

}  // namespace tarveno::admin

#include "server/cloud/startup.hpp"

#include <nlohmann/json.hpp>

#include "records/frame.hpp"  // records: decode_cloud_value
#include "core/base/json.hpp"
#include "core/base/log.hpp"

namespace tarveno {

std::shared_ptr<CloudClient> start_cloud_client(CloudTimeouts timeouts) {
    auto client = std::make_shared<CloudClient>(new_cloud_client(cloud_config_from_env(), timeouts));
    log_line("config", "Supabase ciblé : " + client->config.url);
    return client;
}

CloudFacts cloud_facts_of(const CloudConfig& config) {
    return CloudFacts{config.url, config.sync_email.has_value() && config.sync_password.has_value()};
}

std::string service_account_commerce(const CloudClient& client) {
    const auto& c = client.config;
    if (!c.sync_email || !c.sync_password) return {};
    auto session = sign_in(client, *c.sync_email, *c.sync_password);
    if (!session) {
        log_line("config", "connexion du compte de service : " + session.error());
        return {};
    }
    auto ids = fetch_member_commerce_ids(client, session->access_token);
    if (!ids) {
        log_line("config", "résolution du commerce : " + ids.error());
        return {};
    }
    if (ids->empty()) {
        log_line("config", "le compte de service n'est membre d'aucun commerce.");
        return {};
    }
    return ids->front();
}

void fetch_vendor_configuration(DbPool& pool, const CloudClient& client) {
    const auto& c = client.config;
    HttpHeaders headers = {{"apikey", c.service_role_key.value_or(c.anon_key)},
                           {"Authorization", "Bearer " + c.service_role_key.value_or("")}};
    auto answer = cloud_send(client, "GET", c.url + "/rest/v1/editor_config?id=eq.1&select=data", headers,
                             std::nullopt);
    if (!answer.received || answer.status < 200 || answer.status > 299) return;
    auto doc = records::decode_cloud_value(answer.body);
    if (!doc || !doc->is_array() || doc->empty()) return;
    const auto& first = (*doc)[0];
    if (!first.is_object() || !first.contains("data")) return;
    // Stored as the administration module keeps it: one row, id 1.
    std::string text = dump_json(first["data"]);
    ConnLease lease = pool.acquire_connection();
    (void)lease->exec(
        "CREATE TABLE IF NOT EXISTS editor_config (id INTEGER PRIMARY KEY, data TEXT NOT NULL DEFAULT "
        "'{}');");
    (void)db::execute(*lease,
                      "INSERT INTO editor_config (id, data) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET "
                      "data=excluded.data",
                      text);
}

}  // namespace tarveno

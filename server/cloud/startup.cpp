/*
 * Builds the shared cloud client from the environment, then uses its optional service credentials
 * to sign in and find a commerce. Failures of that sign-in or listing are logged and become an
 * empty text, so the caller has no error to handle.
 */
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
    // An email without a password, or the reverse, counts as no service account.
    return CloudFacts{config.url, config.sync_email.has_value() && config.sync_password.has_value()};
}

std::string service_account_commerce(const CloudClient& client) {
    const auto& c = client.config;
    // Missing credentials return before any request and, unlike the failures below, without a log
    // line.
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
    // With several memberships, the order of the fetched list decides.
    return ids->front();
}

}  // namespace tarveno

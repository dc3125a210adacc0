// server/cloud/startup.hpp
// The cloud steps of start-up: the cloud client, the service account's
// commerce and the vendor configuration copied from the cloud.
#pragma once

#include <memory>
#include <string>

#include "server/app_state.hpp"
#include "server/db_pool.hpp"
#include "server/cloud/client.hpp"

namespace tarveno {

// Builds the process's cloud client from the environment and writes
// "[config] Supabase ciblé : <url>".
std::shared_ptr<CloudClient> start_cloud_client(CloudTimeouts timeouts = {});

// What the frame keeps of the cloud configuration.
CloudFacts cloud_facts_of(const CloudConfig& config);

// Signs the service account in and gives its first cloud commerce; the empty
// text (with its log line) when the sign-in or the list fails or is empty.
std::string service_account_commerce(const CloudClient& client);

}  // namespace tarveno

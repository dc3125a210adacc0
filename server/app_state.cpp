/*
 * Condenses the environment's cloud settings into a URL and a flag; the sync e-mail and password
 * themselves are not kept.
 */
#include "server/app_state.hpp"

#include "server/config.hpp"

namespace tarveno {

CloudFacts cloud_facts_from_env() {
    CloudFacts f;
    f.base_url = env_value("SUPABASE_URL").value_or("");
    auto email = env_value("TARVENO_SYNC_EMAIL");
    auto password = env_value("TARVENO_SYNC_PASSWORD");
    f.service_account = email && !email->empty() && password && !password->empty();
    return f;
}

}  // namespace tarveno

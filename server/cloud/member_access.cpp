/*
 * Picks the access token for a commerce's cloud calls, and replays its queued revocations against
 * the cloud. The retry pass reads the queue once, then takes the e-mails one by one: cloud call
 * first, database update after. The caller supplies that pass's token; it fetches none itself.
 */
#include "server/cloud/member_access.hpp"

#include "core/base/log.hpp"
#include "core/members/revocations.hpp"
#include "server/cloud/link.hpp"
#include "server/routes/guards.hpp"

namespace tarveno {

std::optional<std::string> commerce_cloud_token(AppState& state, const Headers& headers,
                                                std::string_view commerce_id) {
    std::optional<std::string> bearer = bearer_token(headers);
    // In local mode a bearer is passed over even when present, so the stored session decides.
    if (bearer && !state.local) return bearer;
    if (!state.cloud) return std::nullopt;
    SharedRefresh outcome = refresh_commerce_session(*state.pool, *state.cloud, commerce_id);
    if (!outcome.session) return std::nullopt;
    return outcome.session->access_token;
}

Result<size_t> retry_pending_revocations(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                         std::string_view access_token) {
    // The lambda's scope ends the lease before the loop, so no connection is held while the cloud
    // answers.
    Result<std::vector<std::string>> emails = [&] {
        ConnLease lease = pool.acquire_connection();
        return members::collect_pending_revocations(*lease, commerce_id);
    }();
    if (!emails) return fail(emails.error());
    size_t confirmed = 0;
    for (const std::string& email : *emails) {
        CloudStatus sent = revoke_member_access_cloud(client, access_token, commerce_id, email);
        // Leased only once the cloud has answered, and anew for each e-mail.
        ConnLease lease = pool.acquire_connection();
        if (sent) {
            members::delete_pending_revocation(*lease, commerce_id, email);
            log_line("révocation",
                     "confirmée pour " + email + " (" + std::string(commerce_id) + ") — accès cloud coupé.");
            ++confirmed;
        } else {
            members::record_revocation_retry_failure(*lease, commerce_id, email, sent.error());
        }
    }
    if (confirmed > 0) {
        log_line("coquille-sync", std::string(commerce_id) + " : " + std::to_string(confirmed) +
                                      " révocation(s) cloud enfin confirmée(s).");
    }
    // A failed e-mail does not stop the pass: three queued with one failure gives 2. Zero means an
    // empty queue or no confirmation.
    return confirmed;
}

}  // namespace tarveno

// server/cloud/link.hpp
// The cloud link of each commerce: the linked account's e-mail and refresh
// token, the link state, the last synchronisation, the pull cursor and the
// records that a relay refused. Every operation works on the caller's
// connection; database failures are not reported (readers give their default,
// writers drop the failure), except by the pull cursor's reader and by the
// reader and writer of the installation's links that a restore carries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"

namespace tarveno {

inline constexpr std::string_view kVaultMarker = "__vault__";

// The key under which a commerce's state of one database is kept by the
// cloud code (its cycle turn, pull pacer, look-back memory, session refresh):
// one process may serve several databases (tests do).
std::string pool_commerce_key(const DbPool& pool, std::string_view commerce_id);

// Values of the internal setting "_cloud_state".
namespace cloud_state {
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kExpired = "expired";
}  // namespace cloud_state

std::optional<std::string> get_setting_value(db::Connection& conn, std::string_view key,
                                             std::string_view commerce_id);
std::string get_cloud_state(db::Connection& conn, std::string_view commerce_id);
void set_cloud_state(db::Connection& conn, std::string_view commerce_id, std::string_view state);
// "expired" when the text contains "expir" (case-sensitive), else "pending".
std::string cloud_state_from_error(std::string_view error_text);
std::optional<std::string> get_cloud_refresh_token(db::Connection& conn, std::string_view commerce_id);
std::optional<std::string> resolve_refresh_token(const std::optional<std::string>& stored,
                                                 std::string_view commerce_id);
bool has_pending_cloud_email(db::Connection& conn, std::string_view commerce_id);
void set_cloud_pending_email(db::Connection& conn, std::string_view commerce_id, std::string_view email);
// The e-mail still to be confirmed for the commerce, when one is stored.
std::optional<std::string> pending_cloud_email(db::Connection& conn, std::string_view commerce_id);
// Forgets the e-mail still to be confirmed; a failure is silent.
void clear_cloud_pending_email(db::Connection& conn, std::string_view commerce_id);
// The link state that the local sign-in reports, read from the settings
// alone: "absent" or "pending" without a stored refresh token (a credential
// store marker counts as one), else the stored state, "connected" by default.
std::string login_cloud_state(db::Connection& conn, std::string_view commerce_id);
// Keeps the token in the credential store when it takes it, else in the settings.
void save_cloud_link(db::Connection& conn, std::string_view commerce_id, std::string_view email,
                     std::string_view refresh_token);
void set_cloud_last_sync(db::Connection& conn, std::string_view commerce_id);
// What a route stores when it links a commerce to the cloud account that it
// signed in with.
struct NewCloudLink {
    std::string email;
    std::string refresh_token;
    // The route's own cycle ended with success: the time of the last
    // synchronisation is now. Otherwise the commerce's thread stamps it when
    // the cycle that goes on ends.
    bool stamp_last_sync = false;
    // The link that waited for its e-mail's confirmation is done.
    bool clear_pending_email = false;
};
// Stores the commerce's link in one transaction: the e-mail, the refresh
// token (in the credential store when it takes it, the marker in the
// settings), the state "connected", what `link` asks besides, and then
// whatever `also` writes (the route's audit row). All or nothing: on a
// failure the settings stay as they were, the credential store gets its
// earlier entry back, and the failure is returned.
[[nodiscard]] Status store_cloud_link(db::Connection& conn, std::string_view commerce_id,
                                      const NewCloudLink& link, const std::function<Status()>& also = {});

// Removes the five link keys of the commerce and its credential entry.
void delete_cloud_link(db::Connection& conn, std::string_view commerce_id);

// Stores the refresh token that a session refresh gave in place of the old
// one (credential store when it takes it, else the settings). The e-mail of
// the link stays as it is.
void store_refresh_token(db::Connection& conn, std::string_view commerce_id, std::string_view refresh_token);

// The outcome of one refresh of a commerce's stored cloud session.
struct SharedRefresh {
    CloudResult<AuthSession> session = cloud_fail("");
    bool had_token = false;            // a refresh token was stored
    bool token_still_current = false;  // after a failure: nobody rotated the token meanwhile
};

// Refreshes the commerce's stored session and stores the rotated refresh
// token; touches no link state. One refresh runs at a time per commerce: a
// caller that comes while one runs waits for it and shares its outcome. No
// connection is held during the cloud call.
SharedRefresh refresh_commerce_session(DbPool& pool, const CloudClient& client, std::string_view commerce_id);

// The session refresh of a linked commerce: reads its refresh token, asks the
// cloud for a fresh session, stores the rotated refresh token and sets the
// link state ("connected", or "expired"/"pending" from the error; "pending"
// or "absent" without a token). No connection is held during the cloud call.
CloudResult<AuthSession> refresh_linked_session(DbPool& pool, const CloudClient& client,
                                                std::string_view commerce_id);

// The rows of a commerce's cloud link that belong to the installation rather
// than to the shop's data: the refresh token row (the token itself or the
// credential store's marker) and, where they are stored, the state and the
// e-mail rows, each with its value and time as stored.
struct InstallationLink {
    struct Row {
        std::string key;
        std::optional<std::string> value;
        std::string updated_at;
    };
    std::string commerce_id;
    std::vector<Row> rows;
};

// The links of the commerces whose refresh token row is set, in commerce
// order. Unlike the readers above, a database failure is given back: a link
// that cannot be read is not taken for no link.
[[nodiscard]] Result<std::vector<InstallationLink>> read_installation_links(db::Connection& conn);

// Puts the links into the database behind `conn`, in one transaction, for
// the commerces that it holds: each link's token, state and e-mail rows
// replace the ones stored (a row that the link lacks is removed); commerces
// that the database does not hold are passed over. The credential store is
// not touched. Gives the commerces whose link was written.
[[nodiscard]] Result<std::vector<std::string>> write_installation_links(
    db::Connection& conn, const std::vector<InstallationLink>& links);

// Books a push: the accepted ids that were among the pushed records are
// marked synced, the refusals are kept in sync_rejected_ops, and each refused
// record that was pushed is given the time at which it may go again, after
// the wait of its count of refusals (sync::refused_retry_delay).
void record_push_result(db::Connection& conn, std::string_view commerce_id,
                        const std::vector<PendingOp>& pushed, const PushResult& result);

}  // namespace tarveno

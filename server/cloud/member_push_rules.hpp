// server/cloud/member_push_rules.hpp
// The member routes' rules applied by the relay to a pushed membership,
// permission-override or account record: the record is judged as the route
// that makes the same change would judge it, on the row that the applier will
// write (its defaults for missing keys included), on the rows held here as the
// records accepted earlier in the same push leave them; a row that the relay
// does not hold is judged as new only when nothing of its id is known.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"

namespace tarveno {

// The reason of a refused record when no route has a text of its own.
inline constexpr std::string_view kPushRefusedText = "permission insuffisante pour ce type d'opération";
// A record about a membership or an account that the relay does not hold
// while something of its id is known (held in the relay's quarantine, or in
// the cloud journal, which the relay has not pulled yet): refused for now,
// the pusher sends it again.
inline constexpr std::string_view kPushNotYetHeldText =
    "Ce membre n'est pas encore connu du relais : l'opération sera acceptée après sa synchronisation.";
// A new membership for an account that already holds one in the commerce.
inline constexpr std::string_view kSecondMembershipText =
    "Ce compte est déjà membre de ce commerce : un compte n'y a qu'une adhésion.";

// A record about a membership removed from the commerce: a removal is final.
inline constexpr std::string_view kRemovedMemberText = "Ce membre a été retiré du commerce.";

// What the member records accepted so far in one push will write, as the
// relay will hold it once it has pulled them.
struct PushedMemberRows {
    struct Account {
        std::string name;
        std::optional<std::string> phone, email, photo;
    };
    struct Membership {
        std::string account_id, role, mstatus;
        bool web_access = false;
        // The write that dates the row: its record's stamp and id (no id for
        // a row written before its writer was remembered, dated then by its
        // updated_at).
        Stamp written_at;
        std::string record_id;
    };
    // Only what the appliers will write: a record that they skip (no newer
    // than the row) or refuse leaves the rows as they were.
    std::map<std::string, Account, std::less<>> accounts;
    std::map<std::string, Membership, std::less<>> memberships;
    std::set<std::string, std::less<>> removed_memberships;
    // Memberships of the push of which the cloud journal holds a removal
    // that the relay has not pulled yet.
    std::set<std::string, std::less<>> removed_in_journal;
    // Memberships and accounts that the relay does not hold and of which
    // nothing is known (not in its quarantine, no record in the cloud
    // journal): the only rows that a record may create.
    std::set<std::string, std::less<>> unknown_ids;
};

// Whether the record writes a membership or an account that the relay
// neither holds nor keeps in its quarantine: the cloud journal must be asked
// about its id before the record can be judged as a new row. A read that
// fails is the error.
[[nodiscard]] Result<bool> names_unheld_member_row(db::Connection& conn, std::string_view entity_type,
                                                   std::string_view entity_id, std::string_view operation);

// The verdict on one record: none when accepted, else the reason that the
// pusher reads (a route's own text, or kPushRefusedText). A read that fails is
// the error. An accepted record is added to `pushed`.
[[nodiscard]] Result<std::optional<std::string>> judge_member_record(
    db::Connection& conn, const MemberContext& pusher, sync::PushCheck check, std::string_view entity_id,
    std::string_view operation, const nlohmann::json* payload, PushedMemberRows& pushed,
    const std::optional<sync::WriteStamp>& stamp = std::nullopt);

}  // namespace tarveno

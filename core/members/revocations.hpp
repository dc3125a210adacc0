// core/members/revocations.hpp
// The queue of cloud-access revocations that could not reach the cloud: one
// entry per commerce and e-mail, bumped by each failed attempt, deleted once
// the cloud confirms. The table is local to the installation (no change
// record). The writes report no failure: the queue must never stop the
// removal of a member. The reads give their error, never an empty queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::members {

// The entry key: "REV-" + commerce id + "-" + the e-mail trimmed and lower-cased.
std::string pending_revocation_key(std::string_view commerce_id, std::string_view email);

// Creates the entry (1 attempt) or bumps it (one more attempt, the new error
// and time; e-mail, name and creation time kept), then prints the console
// line that says the member's cloud access stays open.
void queue_pending_revocation(db::Connection& conn, std::string_view commerce_id, std::string_view email,
                              const std::optional<std::string>& member_name, std::string_view error);
// Removes the entry of that commerce and e-mail, if any.
void delete_pending_revocation(db::Connection& conn, std::string_view commerce_id, std::string_view email);
// The number of the commerce's entries.
[[nodiscard]] Result<int64_t> count_pending_revocations(db::Connection& conn, std::string_view commerce_id);

// One entry as the managers see it.
struct PendingRevocation {
    std::string email;
    std::string nom;     // the member name, "" when none
    std::string depuis;  // created_at
    int64_t tentatives = 0;
    std::string erreur;  // the last error, "" when none
};

// The commerce's entries, oldest first; rows whose values have the wrong
// type are skipped, a statement that fails gives its error.
[[nodiscard]] Result<std::vector<PendingRevocation>> list_pending_revocations(db::Connection& conn,
                                                                             std::string_view commerce_id);

// The e-mails that one retry pass works on: at most 50 of the commerce. A
// statement that fails gives its error.
inline constexpr int kRevocationRetryBatch = 50;
[[nodiscard]] Result<std::vector<std::string>> collect_pending_revocations(db::Connection& conn,
                                                                          std::string_view commerce_id);

// A failed retry: one more attempt with its error and time. Errors are dropped.
void record_revocation_retry_failure(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view email, std::string_view error);

}  // namespace tarveno::members

/*
 * Reports the state of synchronisation for one commerce. Open conflicts are streamed into a
 * JsonWriter, while the diagnostics gather three lists and a count of foreign key violations into
 * one json value. Each list is newest first and stops at 200 rows, and a failed query fails the
 * whole answer.
 */
#include "server/views/sync.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/apply/quarantine.hpp"
#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

// Writes a complete object around the array. A failed read returns before the object is closed, so
// what `w` holds after an error is not a finished document.
Status write_open_conflicts(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    w.begin_object();
    w.key("conflits");
    // Only rows whose status is 'open' are selected, so a conflict leaves this list as soon as its
    // status changes.
    TV_TRY(write_rows(conn,
                      "SELECT id, kind, COALESCE(ref_id,''), COALESCE(detail,''), created_at\n"
                      "FROM sync_conflicts WHERE commerce_id=?1 AND status='open' ORDER BY created_at DESC "
                      "LIMIT 200",
                      Params{std::string(commerce_id)}, w, [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view kind, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view ref_id, r.text_view(2));
                          // Free text is read with message_text here, as are the reasons, details
                          // and errors of the diagnostics below; ids, kinds and times use the
                          // plain readers.
                          TV_TRY_ASSIGN(std::string detail, r.message_text(3));
                          TV_TRY_ASSIGN(std::string_view created_at, r.text_view(4));
                          // Opened once all five columns have been read, so a failing column
                          // cannot leave this object open. The keys are in alphabetical order.
                          w.begin_object();
                          w.key("created_at").string(created_at);
                          w.key("detail").string(detail);
                          w.key("id").string(id);
                          w.key("kind").string(kind);
                          w.key("ref_id").string(ref_id);
                          w.end_object();
                          return {};
                      }));
    w.end_object();
    return {};
}

// Runs its three queries one after the other and builds the answer only when all have succeeded,
// so there is no partial diagnostic.
Result<json> read_sync_diagnostics(db::Connection& conn, std::string_view commerce_id) {
    // Shared by the three queries, which each take the commerce as their only parameter, ?1.
    const Params params{std::string(commerce_id)};
    // Sorted by the last time seen, not the first: an old operation that was rejected again
    // recently comes before a newer one that was not.
    TV_TRY_ASSIGN(json rejected,
                  read_rows(conn,
                            "SELECT op_id, entity_type, reason, first_seen, last_seen, attempts\n"
                            "FROM sync_rejected_ops WHERE commerce_id=?1 ORDER BY last_seen DESC LIMIT 200",
                            params, [](const Row& r) -> Result<json> {
                                json o = json::object();
                                TV_TRY_ASSIGN(o["op_id"], r.text(0));
                                TV_TRY_ASSIGN(o["entity_type"], r.text(1));
                                TV_TRY_ASSIGN(o["reason"], r.message_text(2));
                                TV_TRY_ASSIGN(o["first_seen"], r.text(3));
                                TV_TRY_ASSIGN(o["last_seen"], r.text(4));
                                TV_TRY_ASSIGN(o["attempts"], r.integer(5));
                                return o;
                            }));
    // The sort and the limit apply to the union as a whole, so both tables share the 200 places:
    // 150 quarantined and 100 refused records give the 200 newest of the 250. A record without a
    // creation time has '' there and sorts last, so it is the first to be cut. The attempt limit
    // is joined into the SQL as text because it is a constant of the program; the commerce stays a
    // bound parameter.
    TV_TRY_ASSIGN(json unknown,
                  read_rows(conn,
                            // The records refused for good, out of the quarantine, are listed
                            // with it as before: at the attempt limit, with their reason.
                            "SELECT id, entity_type, operation, COALESCE(created_at,'') AS at, attempts, "
                            "COALESCE(last_error,'')\nFROM sync_unknown_ops WHERE commerce_id=?1\n"
                            "UNION ALL SELECT id, entity_type, operation, COALESCE(created_at,''), " +
                                std::to_string(sync::apply::kQuarantineAttemptLimit) +
                                ", COALESCE(reason,'')\nFROM sync_refused_ops WHERE commerce_id=?1\n"
                                "ORDER BY at DESC LIMIT 200",
                            params, [](const Row& r) -> Result<json> {
                                json o = json::object();
                                TV_TRY_ASSIGN(o["id"], r.text(0));
                                TV_TRY_ASSIGN(o["entity_type"], r.text(1));
                                TV_TRY_ASSIGN(o["operation"], r.text(2));
                                TV_TRY_ASSIGN(o["created_at"], r.text(3));
                                TV_TRY_ASSIGN(o["attempts"], r.integer(4));
                                TV_TRY_ASSIGN(o["last_error"], r.message_text(5));
                                return o;
                            }));
    // Action, detail and error may be null in the table and become empty text. The time has no
    // such fallback.
    TV_TRY_ASSIGN(json audit,
                  read_rows(conn,
                            "SELECT COALESCE(action,''), COALESCE(detail,''), COALESCE(error,''), at\n"
                            "FROM audit_failures WHERE commerce_id=?1 ORDER BY at DESC LIMIT 200",
                            params, [](const Row& r) -> Result<json> {
                                json o = json::object();
                                TV_TRY_ASSIGN(o["action"], r.text(0));
                                TV_TRY_ASSIGN(o["detail"], r.message_text(1));
                                TV_TRY_ASSIGN(o["error"], r.message_text(2));
                                TV_TRY_ASSIGN(o["at"], r.text(3));
                                return o;
                            }));
    json answer = json::object();
    // Each size is taken before its list is moved, since a moved-from json value no longer holds
    // the rows. The totals count the rows returned, so they stop at 200 even when the table holds
    // more.
    answer["rejets_total"] = rejected.size();
    answer["rejets"] = std::move(rejected);
    answer["inconnus_total"] = unknown.size();
    answer["inconnus"] = std::move(unknown);
    answer["audit_echecs_total"] = audit.size();
    answer["audit_echecs"] = std::move(audit);
    // Takes only the connection, so this count is not narrowed by the commerce id as the lists
    // are.
    answer["orphelins"] = sync::apply::count_foreign_key_violations(conn);
    return answer;
}

}  // namespace tarveno::read

/*
 * Appends change records for accounts, memberships, permission sets and workstations to the
 * outbox. Three of the captures follow one path: read the row as JSON, fetch the device id, set
 * the id, append. The permission capture reads child rows instead and sends them as one list.
 */
#include "core/sync/capture/member.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/newest_writes.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

Status capture_account(db::Connection& conn, std::string_view commerce_id, std::string_view account_id,
                       std::string_view now) {
    // The account is matched on its id only, with no commerce among the lookup values; the
    // commerce merely decides where the record is filed.
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::account(), {account_id}, account_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(account_id);
    return append_payload(conn, commerce_id, "account", account_id, "upsert", o, device, now);
}

Status capture_membership(db::Connection& conn, std::string_view commerce_id, std::string_view membership_id,
                          std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::membership(), {membership_id, commerce_id}, membership_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(membership_id);
    o["commerce_id"] = std::string(commerce_id);
    // Indexing a missing member creates it as null, so this one test covers both an absent
    // updated_at and a null one. A time already in the row is kept.
    if (o["updated_at"].is_null()) o["updated_at"] = std::string(now);
    return append_payload(conn, commerce_id, "membership", membership_id, "upsert", o, device, now);
}

Status capture_membership_permissions(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view membership_id, std::string_view now) {
    // The record holds no column of the membership itself, only its child list.
    nlohmann::json o = nlohmann::json::object();
    // The list is read as it stands now, so the overrides must be fully rewritten before this
    // runs; a capture between two writes would send a partial set as the replacement.
    TV_TRY_ASSIGN(o["perms"], capture_children(conn, rows::permission_override(), membership_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["membership_id"] = std::string(membership_id);
    // The set written here is the newest this installation knows (claimed as
    // such when appended): its own records, pulled back, and any set written
    // before it change nothing here.
    return append_payload(conn, commerce_id, "membership_perms", membership_id, "replace", o, device, now);
}

Status capture_workstation(db::Connection& conn, std::string_view commerce_id,
                           std::string_view workstation_id, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o,
                  capture_row(conn, rows::workstation(), {workstation_id, commerce_id}, workstation_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(workstation_id);
    // The entity word in the record is "poste", not "workstation"; changing it would part new
    // records from those already appended.
    return append_payload(conn, commerce_id, "poste", workstation_id, "upsert", o, device, now);
}

}  // namespace tarveno::sync

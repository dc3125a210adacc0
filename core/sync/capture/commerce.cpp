/*
 * Turns the stored state of a commerce, a setting, an alert rule or an audit line into a change
 * record in the outbox. Each capture reads the row as a JSON object, fetches the device id, puts
 * the row's key into the payload and appends it, so the row must already be written when the
 * capture runs. The commerce capture also updates its row first, under its own transaction. Alert
 * rules add a lookup before the append and a claim after it.
 */
#include "core/sync/capture/commerce.hpp"

#include <nlohmann/json.hpp>

#include "core/base/ids.hpp"
#include "core/commerce/audit.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kTouchCommerceSql = "UPDATE commerces SET updated_at=?2 WHERE id=?1";
}  // namespace

Status capture_commerce(db::Connection& conn, std::string_view commerce_id, std::string_view now) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    {
        // The touch comes before the read, so the row is captured after its update; the inner
        // scope ends the statement before the transaction commits.
        db::Stmt st = conn.prepare(kTouchCommerceSql);
        st.bind(1, commerce_id).bind(2, now);
        TV_TRY(st.run());
    }
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::commerce(), {commerce_id}, commerce_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(commerce_id);
    o["updated_at"] = std::string(now);
    TV_TRY(append_payload(conn, commerce_id, "commerce", commerce_id, "upsert", o, device, now));
    return txn.commit();
}

Status capture_setting(db::Connection& conn, std::string_view commerce_id, std::string_view key,
                       std::string_view now) {
    // A setting is looked up by key and commerce together, while the key alone serves as the
    // record's entity id.
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::setting(), {key, commerce_id}, key));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["key"] = std::string(key);
    return append_payload(conn, commerce_id, "setting", key, "upsert", o, device, now);
}

Status capture_alert_rule(db::Connection& conn, std::string_view commerce_id, std::string_view rule_id,
                          std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::alert_rule(), {rule_id, commerce_id}, rule_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(rule_id);
    // Rules are matched by their type: the one written here is stamped after,
    // and is, the newest of its type that this installation knows.
    auto type = o.find("type");
    // Without a text type there is nothing to match on, so the record is appended with no
    // newest-write lookup and no claim.
    if (type == o.end() || !type->is_string()) {
        return append_payload(conn, commerce_id, "alert_rule", rule_id, "upsert", o, device, now);
    }
    const std::string rule_type = type->get<std::string>();
    // Read before the append, because the stamp found here is the one the new record must come
    // after. When no earlier write is known, nullopt is passed instead.
    TV_TRY_ASSIGN(const std::optional<StoredStamp> replaced,
                  newest_write(conn, commerce_id, "alert_rule", rule_type, kWholeValue));
    TV_TRY_ASSIGN(const AppendedOp op,
                  append_payload_with_id(conn, commerce_id, "alert_rule", rule_id, "upsert", o, device, now,
                                         replaced ? std::optional<Stamp>(replaced->at) : std::nullopt));
    // The claim needs the stamp and id that the append produced, so it can only come last.
    return claim_own_write(conn, commerce_id, "alert_rule", rule_type, kWholeValue, {op.stamp, op.id});
}

Status capture_audit_entry(db::Connection& conn, std::string_view commerce_id, std::string_view audit_id,
                           std::string_view created_at) {
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::audit(), {audit_id, commerce_id}, audit_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(audit_id);
    return append_payload(conn, commerce_id, "audit", audit_id, "insert", o, device, created_at);
}

void capture_audit_entry_or_record_failure(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view audit_id, std::string_view created_at,
                                           std::string_view action, std::string_view detail) {
    auto captured = capture_audit_entry(conn, commerce_id, audit_id, created_at);
    if (captured) return;
    record_audit_failure(conn, commerce_id, action, detail,
                         "capture_audit: " + fmt_core_error(captured.error()));
}

}  // namespace tarveno::sync

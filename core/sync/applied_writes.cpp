/*
 * Rebuilds the write stamps of records that were applied earlier. remember_applied_writes takes a
 * batch in one transaction, picks the commerce's records found in sync_applied_ops, has
 * remember_stamps_of claim a stamp for each row part they wrote, and finally notes the newest
 * usable time. The mark in applied_writes_to_read is separate: remembering a batch leaves it in
 * place, so the caller clears it with applied_writes_read once all records have gone through.
 */
#include "core/sync/applied_writes.hpp"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/stock_counts.hpp"
#include "core/sync/write_clock.hpp"

namespace tarveno::sync {

namespace {

using nlohmann::json;
using apply::array_of;
using apply::number_or;
using apply::opt_text;
using apply::row_id;
using apply::text_or_empty;

// The stamps that the record's applier keeps, kept here.
Status remember_stamps_of(db::Connection& conn, const PendingOp& op) {
    const WriteStamp stamp = stamp_of(op);
    auto claim = [&](std::string_view type, std::string_view id, std::string_view part) -> Status {
        // A record that names no row has nothing to stamp and counts as success, so it does not
        // stop the batch.
        if (id.empty()) return {};
        TV_TRY_ASSIGN(const bool newest, claim_newest_write(conn, op.commerce_id, type, id, part, stamp));
        (void)newest;  // an older write than one known changes nothing
        return {};
    };
    // Read as the appliers read it; a payload they would refuse was never
    // applied and leaves no stamp.
    std::optional<json> payload;
    if (auto read = apply::read_record_payload(op.entity_type, op.entity_id, op.payload);
        read && *read && (*read)->is_object())
        payload = std::move(**read);
    // A record whose time is no time was refused and keeps nothing.
    if (apply::unreadable_time(op.entity_type, op.created_at, payload ? &*payload : nullptr)) return {};
    if (op.operation == "delete") {
        // Alert rules are keyed by the payload's type, not by the record's id, so a delete claims
        // the same key and part as an edit and the two compete by stamp.
        if (op.entity_type == "alert_rule") {
            if (!payload) return {};
            return claim("alert_rule", text_or_empty(*payload, "type"), kWholeValue);
        }
        const EntityType* type = find_entity_type(op.entity_type);
        // The other deletes need no payload, but leave a stamp only where the type's rule removes
        // the row.
        if (type == nullptr || type->on_delete != DeleteRule::DeleteRow) return {};
        return claim(op.entity_type, op.entity_id, kDeletedPart);
    }
    if (!payload) return {};
    const json& p = *payload;
    if (op.entity_type == "stock_set") {
        const std::string product_id = row_id(p, op);
        if (product_id.empty()) return {};
        TV_TRY_ASSIGN(const bool taken, claim_stock_count(conn, op.commerce_id, product_id, kProductLevel, stamp,
                                                          number_or(p, "stock", 0)));
        (void)taken;
        // Each variant is claimed separately with the record's stamp, whatever the product-level
        // claim answered. An entry without a value names no variant and is skipped.
        if (const json* variants = array_of(p, "variants")) {
            for (const json& v : *variants) {
                const std::string value = text_or_empty(v, "value");
                if (value.empty()) continue;
                TV_TRY_ASSIGN(const bool variant_taken, claim_stock_count(conn, op.commerce_id, product_id, value,
                                                                          stamp, number_or(v, "stock", 0)));
                (void)variant_taken;
            }
        }
        return {};
    }
    // Only the due date of a credit or debt is stamped; their other operations fall through to the
    // end and leave nothing.
    if ((op.entity_type == "customer_credit" || op.entity_type == "supplier_debt") && op.operation == "due_date")
        return claim(op.entity_type, row_id(p, op), kDueDatePart);
    if (op.entity_type == "membership_perms")
        return claim("membership_perms", opt_text(p, "membership_id").value_or(op.entity_id), kWholeValue);
    if (op.entity_type == "alert_rule") return claim("alert_rule", text_or_empty(p, "type"), kWholeValue);
    if (op.entity_type == "sync_conflict" && op.operation == "resolve")
        return claim("sync_conflict", row_id(p, op), kWholeValue);
    return {};
}

}  // namespace

Result<bool> applied_writes_to_read(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto marked,
                  db::query_i64(conn, "SELECT 1 FROM applied_writes_to_read WHERE commerce_id=?1", commerce_id));
    return marked.has_value();
}

Status remember_applied_writes(db::Connection& conn, std::string_view commerce_id,
                               const std::vector<PendingOp>& records) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    std::optional<TimePoint> newest;
    std::optional<PendingOp> copy;
    for (const PendingOp& record : records) {
        if (record.commerce_id != commerce_id) continue;
        // op may refer to copy, which the next round can overwrite, so it must not be kept beyond
        // this one.
        const PendingOp& op = in_stamp_form(record, copy);
        TV_TRY_ASSIGN(auto applied, db::query_i64(conn, "SELECT 1 FROM sync_applied_ops WHERE id=?1", op.id));
        if (!applied) continue;
        TV_TRY(remember_stamps_of(conn, op));
        const std::optional<TimePoint> at = parse_time(op.created_at);
        // Followed by later writes only within the stamps' lead of this clock
        // (note_applied_stamp holds to it too).
        if (at && (!newest || *at > *newest) && *at <= now_utc() + kStampLead) newest = at;
    }
    // With no usable time the clock stays as it was, and the claims are still committed.
    if (newest) TV_TRY(note_applied_stamp(conn, *newest));
    return txn.commit();
}

Status applied_writes_read(db::Connection& conn, std::string_view commerce_id) {
    // Deleting an absent mark changes no row, so a repeated call does no harm.
    return db::execute(conn, "DELETE FROM applied_writes_to_read WHERE commerce_id=?1", commerce_id);
}

}  // namespace tarveno::sync

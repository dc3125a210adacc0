// core/sync/apply/payload.hpp
// Reading the JSON payload of a change record, the one way that the relay's
// push check, the apply engine, every applier and the quarantine's replay
// share: the strict reader of core/base/json_read (no byte-order mark, no NUL,
// no repeated key, nothing after the value), the row that the record names,
// and the typed reads (text only from a JSON string, integers only when they
// fit 64 bits, amounts from any JSON number).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync::apply {

// The parsed payload, or the strict reader's message. Nesting deeper than 127
// levels counts as unreadable, so that no payload can exhaust the stack.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_payload(std::string_view text);

// Why a record's payload is refused: not strict JSON, or a payload object whose
// own row key names another row than the record's entity id.
struct PayloadFault {
    enum Kind { Unreadable, OtherRow } kind = Unreadable;
    std::string text;  // French for OtherRow, the reader's message for Unreadable
    // "payload illisible : <text>" or "payload refusé : <text>".
    std::string reason() const;
};

// The key of a payload object that names the row a record of this type writes:
// "key" for a setting, "membership_id" for a membership's overrides, "sale_id"
// for a sale's cancellation, else "id".
const char* payload_row_key(std::string_view entity_type);

// A record's payload as the push check and the appliers both read it: none
// without a payload; else the strict reading, and when it is an object its row
// key (above) absent (the entity id is used) or the entity id itself.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, PayloadFault> read_record_payload(
    std::string_view entity_type, std::string_view entity_id, const std::optional<std::string>& payload);

// Typed reads of one member of a JSON object (the object itself may be any
// JSON value: a non-object gives the default).
std::optional<std::string> opt_text(const nlohmann::json& obj, const char* key);
std::string text_or_empty(const nlohmann::json& obj, const char* key);
std::optional<double> opt_number(const nlohmann::json& obj, const char* key);
double number_or(const nlohmann::json& obj, const char* key, double fallback);
int64_t integer_or_zero(const nlohmann::json& obj, const char* key);
std::optional<int64_t> opt_integer(const nlohmann::json& obj, const char* key);
// The member when it is a JSON array, else none.
const nlohmann::json* array_of(const nlohmann::json& obj, const char* key);
// The payload's "id" when it is a string, else the record's entity id.
std::string row_id(const nlohmann::json& obj, const PendingOp& op);

// What a record of an account, a setting or a membership carries for its
// rank (core/sync/newest_writes): its row's date `date`, and what it ranks
// after; texts of another kind are passed over.
RecordDates record_dates(const nlohmann::json& obj, std::string date);

// Why a record's times cannot be read, or none when they all can: its stamp
// (created_at) and, for a type that guards against far dates, its row's date
// (the payload's updated_at) and what it ranks after (kWrittenAfterKey),
// each when given as text, must name a time that RFC 3339 can write. A
// record whose time is no time is refused, by the relay and by every
// installation, before any rank, remembered writer or clock reading is taken
// from it: "horodatage « <text> » illisible (RFC 3339 attendu)".
std::optional<std::string> unreadable_time(std::string_view entity_type, std::string_view created_at,
                                           const nlohmann::json* payload);
// The same for the times that rank the record, its row's date aside (which
// the appliers refuse with the row's name).
std::optional<std::string> unreadable_stamp(std::string_view entity_type, std::string_view created_at,
                                            const nlohmann::json* payload);

// Reads the record's payload for an applier (read_record_payload): none when
// the record has no payload, the Internal error "payload <what> illisible :
// <message>" when it is not strict JSON, and InconsistentSyncOp "payload <what>
// refusé : <text>" when it names another row than the record.
[[nodiscard]] Result<std::optional<nlohmann::json>> read_payload(const PendingOp& op, std::string_view what);

}  // namespace tarveno::sync::apply

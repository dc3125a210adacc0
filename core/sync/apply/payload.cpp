/*
 * Turns the text of a change record's payload into JSON, checks that it names the record's own row
 * and that its times can be read, and gives the appliers typed reads of its members. read_payload
 * is the appliers' way in: it wraps read_record_payload and turns its fault into a CoreError. The
 * typed reads go through member() and treat a missing key and a value of the wrong type alike, so
 * appliers need no type checks of their own. The time checks are stricter: there, a value of the
 * wrong type is refused.
 */
#include "core/sync/apply/payload.hpp"

#include <initializer_list>
#include <limits>

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/sync/entity_types.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

std::expected<json, std::string> parse_payload(std::string_view text) {
    return read_json_value(text);
}

const char* payload_row_key(std::string_view entity_type) {
    const EntityType* type = find_entity_type(entity_type);
    // A type that is not in the table falls back on "id" and is not refused here.
    return type ? type->row_key : "id";
}

std::string PayloadFault::reason() const {
    switch (kind) {
        case Unreadable:
            return "payload illisible : " + text;
        case OtherRow:
            return "payload refusé : " + text;
    }
    // Reached only if `kind` holds neither enumerator; it then reads as a refusal.
    return "payload refusé : " + text;
}

std::expected<std::optional<json>, PayloadFault> read_record_payload(std::string_view entity_type,
                                                                      std::string_view entity_id,
                                                                      const std::optional<std::string>& payload) {
    if (!payload) return std::optional<json>{};
    auto parsed = parse_payload(*payload);
    if (!parsed) return std::unexpected(PayloadFault{PayloadFault::Unreadable, std::move(parsed.error())});
    // Only an object can name a row; any other JSON value passes as it is, and the typed reads
    // then find nothing in it.
    if (parsed->is_object()) {
        const char* key = payload_row_key(entity_type);
        auto it = parsed->find(key);
        // A row key that is present must be a text equal to the entity id. For entity p1, {}
        // passes, while {"id":"p2"}, {"id":1} and {"id":null} are refused: a record must not write
        // a row other than the one it is filed under.
        if (it != parsed->end() && !(it->is_string() && it->get_ref<const std::string&>() == entity_id)) {
            std::string shown = it->is_string() ? "« " + it->get<std::string>() + " »" : dump_json(*it);
            return std::unexpected(PayloadFault{PayloadFault::OtherRow, "son " + std::string(key) + " " + shown +
                                                                            " n'est pas l'entité « " +
                                                                            std::string(entity_id) + " »"});
        }
    }
    return std::optional<json>(std::move(*parsed));
}

namespace {
// The pointer leads into `obj` and is valid only while that value lives unchanged. A member that
// is present but null gives a pointer to a JSON null, not nullptr, so callers still test the type.
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}
}  // namespace

std::optional<std::string> opt_text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

RecordDates record_dates(const json& obj, std::string date) {
    // What it ranks after is kept beside its rank, in the stamps' form.
    std::optional<std::string> after = opt_text(obj, kWrittenAfterKey);
    if (after) after = tarveno::in_stamp_form(*after);
    // The row's date is kept exactly as given; only the time it ranks after is rewritten.
    RecordDates dates{std::move(date), std::move(after), {}};
    if (const json* named = member(obj, kWrittenAfterRecordsKey); named != nullptr && named->is_array()) {
        for (const json& id : *named) {
            if (id.is_string()) dates.named.push_back(id.get<std::string>());
        }
    }
    return dates;
}

namespace {

std::optional<std::string> unreadable_among(std::string_view entity_type, std::string_view created_at,
                                            const json* payload, std::initializer_list<const char*> keys) {
    auto refusal = [](std::string_view text) {
        return "horodatage « " + std::string(text) + " » illisible (RFC 3339 attendu)";
    };
    // The record's own stamp is checked for every type, even without a payload; the payload's
    // times only for types with the far-ahead guard.
    if (!parse_wide_time(created_at)) return refusal(created_at);
    const EntityType* type = find_entity_type(entity_type);
    if (type == nullptr || !type->far_ahead_guard || payload == nullptr) return std::nullopt;
    for (const char* key : keys) {
        const json* value = member(*payload, key);
        if (value == nullptr) continue;
        // A time given as another JSON value than a text (null, a number, an
        // object, an array) is no time either.
        if (!value->is_string()) return refusal(dump_json(*value));
        const std::string& text = value->get_ref<const std::string&>();
        // An empty text passes like an absent key, whereas null was already refused above as
        // another kind of value.
        if (!text.empty() && !parse_wide_time(text)) return refusal(text);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unreadable_time(std::string_view entity_type, std::string_view created_at,
                                           const json* payload) {
    return unreadable_among(entity_type, created_at, payload, {"updated_at", kWrittenAfterKey});
}

std::optional<std::string> unreadable_stamp(std::string_view entity_type, std::string_view created_at,
                                            const json* payload) {
    return unreadable_among(entity_type, created_at, payload, {kWrittenAfterKey});
}

std::string text_or_empty(const json& obj, const char* key) {
    return opt_text(obj, key).value_or(std::string());
}

// Integers are accepted too, but a double holds them exactly only up to 2^53: 9007199254740993
// reads as 9007199254740992. Use opt_integer where each unit counts.
std::optional<double> opt_number(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

double number_or(const json& obj, const char* key, double fallback) {
    return opt_number(obj, key).value_or(fallback);
}

std::optional<int64_t> opt_integer(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    // In nlohmann::json, is_number_integer() is also true for unsigned values, hence the second
    // test: they need the range check below.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        // 9223372036854775807 is accepted; one more gives none instead of wrapping to a negative
        // number. A number written 3.0 is a float and gives none as well.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

// Zero also stands for a value of the wrong type: a web_access given as true or "1" reads as 0,
// that is, no access in apply_membership_change.
int64_t integer_or_zero(const json& obj, const char* key) {
    return opt_integer(obj, key).value_or(0);
}

// The array is not copied: the caller must keep `obj` alive while it walks through it.
const json* array_of(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_array()) return nullptr;
    return v;
}

// Only a missing or non-text id falls back on the entity id; an empty text is returned as it is.
// Once read_payload has accepted an object whose row key is "id", both sources give the same
// value.
std::string row_id(const json& obj, const PendingOp& op) {
    return opt_text(obj, "id").value_or(op.entity_id);
}

Result<std::optional<json>> read_payload(const PendingOp& op, std::string_view what) {
    auto read = read_record_payload(op.entity_type, op.entity_id, op.payload);
    if (read) return std::move(*read);
    std::string t = "payload ";
    t.append(what);
    // The kind of fault decides the kind of error: text that cannot be parsed is an internal
    // error, a payload for another row an inconsistent record. `what` names the entity in the
    // message, which reason() leaves out.
    switch (read.error().kind) {
        case PayloadFault::Unreadable:
            t.append(" illisible : ").append(read.error().text);
            return fail(CoreError::internal(std::move(t)));
        case PayloadFault::OtherRow:
            t.append(" refusé : ").append(read.error().text);
            return fail(CoreError::inconsistent_sync_op(std::move(t)));
    }
    return fail(CoreError::internal(std::move(t)));
}

}  // namespace tarveno::sync::apply

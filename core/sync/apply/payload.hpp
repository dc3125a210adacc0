// core/sync/apply/payload.hpp
// Reading the JSON payload of a pulled change record: a depth-limited parse
// and the typed reads that every applier shares (text only from a JSON string,
// integers only when they fit 64 bits, amounts from any JSON number).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync::apply {

// The parsed payload, or the parser's message. Nesting deeper than 128 levels
// counts as unreadable, so that no payload can exhaust the stack.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_payload(std::string_view text);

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

// Parses the record's payload for an applier: none when the record has no
// payload, the Internal error "payload <what> illisible : <message>" when it is
// not JSON.
[[nodiscard]] Result<std::optional<nlohmann::json>> read_payload(const PendingOp& op, std::string_view what);

}  // namespace tarveno::sync::apply

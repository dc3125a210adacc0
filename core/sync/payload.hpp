// core/sync/payload.hpp
// Shared steps of the change captures: JSON values of optional columns and
// the final append of a payload object.
//
// Payload objects are nlohmann::json objects (a sorted map, so their keys come
// out in byte order at every level) written compactly by dump_json: text as
// strings, NULL as null, integer columns as integers and floating columns as
// numbers with a fractional part or an exponent (5.0), non-finite ones as null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync {

// A floating number, or null when absent.
nlohmann::json json_opt_number(std::optional<double> value);

// Writes `payload` compactly and appends it with the device id as origin.
[[nodiscard]] Status append_payload(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view entity_type, std::string_view entity_id,
                                    std::string_view operation, const nlohmann::json& payload,
                                    std::string_view device_id, std::string_view now);
// The same, giving the new record's id and stamp; stamped after `after` too
// (see append_sync_op_with_id).
[[nodiscard]] Result<AppendedOp> append_payload_with_id(db::Connection& conn, std::string_view commerce_id,
                                                         std::string_view entity_type,
                                                         std::string_view entity_id,
                                                         std::string_view operation,
                                                         const nlohmann::json& payload,
                                                         std::string_view device_id, std::string_view now,
                                                         const std::optional<Stamp>& after = std::nullopt);

}  // namespace tarveno::sync

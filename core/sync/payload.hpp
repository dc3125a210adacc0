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

namespace tarveno::sync {

// A floating number, or null when absent.
nlohmann::json json_opt_number(std::optional<double> value);

// Writes `payload` compactly and appends it with the device id as origin.
[[nodiscard]] Status append_payload(db::Connection& conn, std::string_view commerce_id,
                                    std::string_view entity_type, std::string_view entity_id,
                                    std::string_view operation, const nlohmann::json& payload,
                                    std::string_view device_id, std::string_view now);

// The change record of one payment of a customer credit or a supplier debt:
// the same fields, the parent's id under `parent_key` ("credit_id", "debt_id").
[[nodiscard]] Status append_payment_record(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view parent_key,
                                           std::string_view parent_id, std::string_view id, double amount,
                                           std::string_view mode_label,
                                           std::optional<std::string_view> treasury_account_id,
                                           std::string_view paid_by, std::optional<std::string_view> ref,
                                           std::string_view paid_at);

// The change record of a customer credit or supplier debt just opened, built
// from the values written: paid 0.0, remaining equal to `initial`, the
// opening `status`, the party's id under `party_key` ("client_id",
// "supplier_id") and the document's under `document_key` (null when none).
[[nodiscard]] Status append_balance_record(db::Connection& conn, std::string_view commerce_id,
                                           std::string_view entity_type, std::string_view id,
                                           std::string_view party_key, std::string_view party_id,
                                           std::string_view document_key,
                                           std::optional<std::string_view> document_id, double initial,
                                           std::string_view status, std::optional<std::string_view> due_date,
                                           std::string_view now);

}  // namespace tarveno::sync

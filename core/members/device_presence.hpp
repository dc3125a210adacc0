// core/members/device_presence.hpp
// The device_presence rows: each device that a commerce's members use, its
// revocation mark, and when it was first and last seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno {

// One device of one member, as the presence row records it.
struct DevicePresenceRow {
    std::string commerce_id;
    std::string client_key;
    std::string account_id;
    std::string account_name;
    std::string kind;
    std::string device_label;
};

enum class DeviceRowState { Missing, Active, Revoked };

// Whether the device has a row in the commerce and whether that row is
// revoked (any non-null revoked_at). A read that fails is its error, never
// "no row": a revoked device must not pass for an unknown one.
[[nodiscard]] Result<DeviceRowState> read_device_row_state(db::Connection& conn, std::string_view commerce_id,
                                                           std::string_view client_key);

// The last_seen_at of the device's row: none without a row or when it is
// null; an empty text when it is not text. A read that fails is its error.
[[nodiscard]] Result<std::optional<std::string>> read_device_last_seen(db::Connection& conn,
                                                                       std::string_view commerce_id,
                                                                       std::string_view client_key);

// Inserts the device's first row, opened and last seen at `now`.
[[nodiscard]] Status insert_device_presence(db::Connection& conn, const DevicePresenceRow& row,
                                            std::string_view now);

// Inserts the row, or refreshes its member, kind, label and last_seen_at.
[[nodiscard]] Status upsert_device_presence(db::Connection& conn, const DevicePresenceRow& row,
                                            std::string_view now);

}  // namespace tarveno

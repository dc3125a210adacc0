// core/commerce/settings.hpp
// The per-commerce settings store: text values under text keys. Keys that
// begin with "_" are the system's own and cannot be written by members.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/hooks.hpp"
#include "core/base/db.hpp"

namespace tarveno {

inline constexpr std::string_view kReservedSettingKeyText = "Clé de paramètre réservée (interne).";

struct SetSettingInput {
    std::string key;
    std::string value;
};

// Every (key, value) of the commerce, internal keys included; NULL values
// come back as the empty text.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_settings(
    db::Connection& conn, const std::string& commerce_id);

// True for a key that begins with "_".
inline bool is_internal_setting_key(std::string_view key) {
    return !key.empty() && key.front() == '_';
}

// The settings that members may see: internal keys dropped, ordered by key
// byte by byte.
[[nodiscard]] Result<std::map<std::string, std::string>> list_visible_settings(
    db::Connection& conn, const std::string& commerce_id);

// Writes one key of the caller's commerce after the permission
// "modifier_parametres" and the deleted-commerce guard; internal keys are
// refused. The row and its change record are written together.
[[nodiscard]] Status set_setting(db::Connection& conn, const MemberContext& caller,
                                 const SetSettingInput& input);

// A missing row, NULL or an unreadable value gives the default; a database
// error is returned, never read as the default.
Result<int64_t> get_setting_i64(db::Connection& conn, const std::string& commerce_id, std::string_view key,
                                int64_t default_value);
Result<bool> get_setting_bool(db::Connection& conn, const std::string& commerce_id, std::string_view key,
                              bool default_value);

// The integer form that get_setting_i64 accepts: Unicode white space around,
// an optional sign and decimal digits that fit in 64 bits.
std::optional<int64_t> parse_setting_i64(std::string_view text);

}  // namespace tarveno

// core/sync/ids.hpp
// Random identifiers: the 32 lower-case hexadecimal digits of a version-4
// UUID written without hyphens, alone or after a type prefix ("SYN-", "STM-").
#pragma once

#include <string>
#include <string_view>

namespace tarveno::sync {

// 32 lower-case hexadecimal digits of a fresh random UUID version 4.
std::string random_uuid_hex();

// `prefix` followed by random_uuid_hex().
std::string new_prefixed_id(std::string_view prefix);

}  // namespace tarveno::sync

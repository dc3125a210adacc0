// core/commerce/refs.hpp
// Human-readable document references such as VTE-XR9-1001: a prefix, the
// installation's three-character code and a number that continues this
// installation's series; and the installation's device id that the code is
// made from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno {

// The code of a device id: FNV-1a (64 bits, starting value 0x14650FB0739D0383)
// of its bytes, then three groups of 5 bits, lowest first, each indexing
// "23456789ABCDEFGHJKLMNPQRSTUVWXYZ".
std::string installation_code_of(std::string_view device_id);
// This installation's device id (32 lower-case hexadecimal digits), read
// from sync_state at every call. A missing row or any failure is a Database
// error.
[[nodiscard]] Result<std::string> read_device_id(db::Connection& conn);
// The code of this installation, from its device id.
[[nodiscard]] Result<std::string> installation_code(db::Connection& conn);

// The next reference of a kind of document for a commerce: the largest of
// the older references without code, this installation's series and the
// floor, plus one, written with at least four digits. Each series is read
// from the top of its index, so the cost does not grow with the history; the
// floor is never negative. It only reads, so it
// must run inside the write transaction that inserts the new row (the write
// lock keeps two callers from drawing the same number); outside one it
// refuses with an Internal error. `table` is one of the fixed document tables.
[[nodiscard]] Result<std::string> next_document_ref(db::Connection& conn, std::string_view table,
                                                    std::string_view prefix, const std::string& commerce_id,
                                                    int64_t floor);

}  // namespace tarveno

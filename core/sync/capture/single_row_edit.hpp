// core/sync/capture/single_row_edit.hpp
// A single-row write and the change record of that row, kept or dropped
// together.
#pragma once

#include <utility>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Runs `write` and then `capture` (each returning Status) inside one
// savepoint, or inside one "BEGIN IMMEDIATE" transaction when the connection
// is outside any. When either fails, everything both wrote is rolled back and
// the error is returned: no row is ever kept without its change record.
template <class Write, class Capture>
[[nodiscard]] Status edit_with_capture(db::Connection& conn, Write&& write, Capture&& capture) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(std::forward<Write>(write)());
    TV_TRY(std::forward<Capture>(capture)());
    return txn.commit();
}

}  // namespace tarveno::sync

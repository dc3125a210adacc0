// core/sync/capture/quote.hpp
// Change record of quotes.
#pragma once

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// Writes `now` into the quote's updated_at, then appends "quote" / "upsert"
// with the quote (read by its id alone) and every line under "items"; the
// payload's updated_at is `now`. The updated_at write and the record are kept
// or dropped together.
[[nodiscard]] Status capture_quote(db::Connection& conn, std::string_view commerce_id,
                                   std::string_view quote_id, std::string_view now);

}  // namespace tarveno::sync

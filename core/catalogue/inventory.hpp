// core/catalogue/inventory.hpp
// Stock-taking sessions: creation with one count line per product (or per
// tracked variant) of the scope, counts, the listing of the lines, and the
// close that writes the counted quantities into the stock, or the cancel.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/catalogue/types.hpp"

namespace tarveno::catalogue {

// The location that marks a count line whose variant was removed or renamed
// while its session was open: the close leaves such a line unapplied.
inline constexpr std::string_view kRemovedVariantLocation = "déclinaison retirée";

// Needs gerer_inventaire (after the title check).
Result<InventorySessionOutput> create_inventory_session(db::Connection& conn, const MemberContext& caller,
                                                        const CreateInventorySessionInput& input);

// Records a count on a line of `session_id`, an open session of the
// commerce; gives the variance against the line's system quantity. A line of
// another session is not found, as an unknown line is.
Result<double> save_inventory_count(db::Connection& conn, const MemberContext& caller, std::string_view session_id,
                                    const SaveCountInput& input);

// The lines of a session of the commerce whose product exists, by product
// name (ASCII case folded), then variant order.
Result<std::vector<InventoryCountOutput>> list_inventory_counts(db::Connection& conn,
                                                                const MemberContext& caller,
                                                                std::string_view session_id);

// Applies the counted lines to the stock against the stock of the moment,
// closes the session and queues it, all in one transaction. Gives the number
// of lines applied.
Result<int64_t> close_inventory_session(db::Connection& conn, const MemberContext& caller,
                                        std::string_view session_id);

// Cancels an open session and queues it; the status and its change record
// are kept or dropped together. No stock changes.
Status cancel_inventory_session(db::Connection& conn, const MemberContext& caller, std::string_view session_id);

}  // namespace tarveno::catalogue

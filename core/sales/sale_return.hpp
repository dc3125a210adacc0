// core/sales/sale_return.hpp
// Returns of sold items: stock back, the refund cut from the sale's credit
// first and the rest paid from a named account or the caller's drawer, the
// sale's new state, one change record.
#pragma once

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/sales/types.hpp"

namespace tarveno::sales {

// The connection must be outside any transaction. Quantities are counted per
// sale line over the earlier returns and every entry of this request, so a
// line listed twice is never returned beyond what was sold.
Result<ReturnOutput> create_return(db::Connection& conn, const MemberContext& caller,
                                   const CreateReturnInput& input);

}  // namespace tarveno::sales

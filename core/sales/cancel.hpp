// core/sales/cancel.hpp
// Cancellation of a whole sale: stock back, the money it brought in taken
// out of the accounts and the drawer it went to, advances given back, its
// credit closed, the sale marked "Annulée", one change record.
#pragma once

#include <optional>
#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"

namespace tarveno::sales {

// The connection must be outside any transaction. NotFound for a sale that
// is not in the caller's commerce; the state and the returns of the sale are
// checked under the writer lock, so a cancellation and a return of one sale
// never both succeed.
Status cancel_sale(db::Connection& conn, const MemberContext& caller, const std::string& sale_id,
                   const std::optional<std::string>& reason);

}  // namespace tarveno::sales

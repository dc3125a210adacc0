// core/partners/credits.hpp
// Customer credits after their sale: the payments that pay them off into a
// treasury account or the caller's own cash session, and their due dates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

inline constexpr std::string_view kCreditNotFoundText = "Crédit introuvable.";

// Sets (a "%Y-%m-%d" date, or a date-time cut to its date) or clears (none or
// blank) the due date of a credit of the caller's commerce, with its change
// record. Needs creer_vente.
[[nodiscard]] Status set_credit_due_date(db::Connection& conn, const MemberContext& caller,
                                         std::string_view credit_id, const std::optional<std::string>& due_date);

}  // namespace tarveno

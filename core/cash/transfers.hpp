// core/cash/transfers.hpp
// Money moved by hand on treasury accounts: deposits, withdrawals and
// corrections of one account, and transfers between two accounts of the
// commerce. Both can be made idempotent by a client key.
#pragma once

#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/cash/types.hpp"

namespace tarveno {

inline constexpr std::string_view kMotifRequiredText = "Le motif est obligatoire.";
inline constexpr std::string_view kUnknownTreasuryKindText = "Type de mouvement inconnu.";
inline constexpr std::string_view kSameAccountsText = "Les deux comptes doivent être différents.";

// "deposit", "adjust_in" (credit, unrounded) or "withdrawal", "adjust_out"
// (guarded debit) of one account, with its movement (ajuster_tresorerie). A
// repeat of the same request under the same key succeeds and writes nothing.
[[nodiscard]] Status add_treasury_movement(db::Connection& conn, const MemberContext& caller,
                                           const ManualMovementInput& input);

// Moves the amount, rounded to the currency, from one account to another
// (transferts_tresorerie). A repeat under the same key answers the first
// transfer and writes nothing.
[[nodiscard]] Result<TransferOutput> create_treasury_transfer(db::Connection& conn,
                                                              const MemberContext& caller,
                                                              const CreateTransferInput& input);

[[nodiscard]] Result<std::string> read_treasury_account_title(db::Connection& conn, std::string_view account_id);
[[nodiscard]] Result<double> read_transfer_amount(db::Connection& conn, std::string_view transfer_id);

}  // namespace tarveno

// core/partners/customers.hpp
// Customers of a commerce: creation and the full replacement of an existing
// customer, with the rule of its credit ceiling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/partners/types.hpp"

namespace tarveno {

inline constexpr std::string_view kClientNameRequiredText = "Le nom du client est requis.";
inline constexpr std::string_view kDefaultClientGroup = "Régulier";

// The ceiling that a request's credit_limit stores: a positive value as
// received (on the three-decimal money grid), anything else (none, 0,
// negative) 0. A ceiling that is not a finite number or is beyond any shop
// amount is refused with "Montant invalide." before the permission check.
double client_credit_ceiling(const std::optional<double>& credit_limit);

// A new customer ("CL-" id) and its change record, kept or dropped together.
// A blank name is refused before the permission check (creer_vente).
[[nodiscard]] Result<ClientWritten> create_client(db::Connection& conn, const MemberContext& caller,
                                                  const ClientFields& fields);

// Replaces every field of the commerce's customer `id` (an absent field
// clears its column, an absent group stores "Régulier", an absent ceiling
// stores 0). A ceiling change of more than half a unit also needs
// voir_rapports. An unknown id, or one of another commerce, is the not-found
// error and nothing is written.
[[nodiscard]] Result<ClientWritten> update_client(db::Connection& conn, const MemberContext& caller,
                                                  std::string_view id, const ClientFields& fields);

}  // namespace tarveno

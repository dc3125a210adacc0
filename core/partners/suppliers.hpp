// core/partners/suppliers.hpp
// Suppliers of a commerce: creation and the full replacement of an existing
// supplier's name and contact fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/partners/types.hpp"

namespace tarveno {

inline constexpr std::string_view kSupplierNameRequiredText = "Le nom du fournisseur est requis.";

// A new supplier ("SUP-" id) and its change record, kept or dropped together.
// A blank name is refused before the permission check (gerer_produits).
[[nodiscard]] Result<SupplierWritten> create_supplier(db::Connection& conn, const MemberContext& caller,
                                                      const SupplierFields& fields);

// Replaces the name and the five contact fields of the commerce's supplier
// `id` (an absent field clears its column). An unknown id, or one of another
// commerce, is the not-found error and nothing is written.
[[nodiscard]] Result<SupplierWritten> update_supplier(db::Connection& conn, const MemberContext& caller,
                                                      std::string_view id, const SupplierFields& fields);

}  // namespace tarveno

// core/auth/permissions.hpp
// Roles, the catalogue of the 22 permission keys, their default grants and the
// check that every business operation runs before doing anything.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno {

// The permission keys, by catalogue index. Core operations name the
// permission they need by this value, never by its text.
enum class PermissionKey : uint8_t {
    ViewSales = 0,
    CreateSale = 1,
    CancelSale = 2,
    OpenCloseCash = 3,
    SellOnCredit = 4,
    ViewStock = 5,
    ManageProducts = 6,
    AdjustStock = 7,
    ManageInventory = 8,
    ViewTreasury = 9,
    TreasuryTransfers = 10,
    AdjustTreasury = 11,
    PaySuppliers = 12,
    ManageExpenses = 13,
    ViewReports = 14,
    ManageUsers = 15,
    EditSettings = 16,
    ViewQuotes = 17,
    CreateQuote = 18,
    EditQuote = 19,
    ConvertQuote = 20,
    CancelQuote = 21,
};

inline constexpr uint8_t kPermissionCount = 22;
// What permission_index gives for a text that names no key.
inline constexpr uint8_t kNoPermission = 22;

// The key texts in catalogue order.
extern const std::array<std::string_view, kPermissionCount> kPermissionKeys;

// The key text of a permission ("voir_ventes" ...).
std::string_view permission_key_text(PermissionKey key);
// The catalogue index of a key text (exact bytes), or kNoPermission.
uint8_t permission_index(std::string_view text);

// Role texts with default grants (compared byte for byte).
inline constexpr std::string_view kRoleOwner = "Propriétaire";
inline constexpr std::string_view kRoleAdministrator = "Administrateur";

// The 22-bit default mask of a role (bit i = index i); 0 for an unknown role.
uint32_t role_default_mask(std::string_view role);
// Whether the role holds the key by default. Pure.
bool role_grants_by_default(std::string_view role, PermissionKey key);

// The check: the membership must be "Actif", then an override row of
// membership_permissions decides, else the role's default. Refusals are
// permission errors; database failures never surface (a status that cannot
// be read counts as "Désactivé", an override that cannot be read as none).
[[nodiscard]] Status require_permission(db::Connection& conn, std::string_view membership_id,
                                        std::string_view role, PermissionKey key);
// True exactly when require_permission succeeds.
bool has_permission(db::Connection& conn, std::string_view membership_id, std::string_view role,
                    PermissionKey key);

}  // namespace tarveno

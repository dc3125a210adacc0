// core/commerce/commerce.hpp
// The commerce record: the deleted-commerce guard, creation with its owner,
// the join code, the initials, the money-data test, and the profile, join
// code renewal, soft deletion and restore operations of its members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/hooks.hpp"
#include "core/base/db.hpp"
#include "core/base/lender.hpp"

namespace tarveno {

inline constexpr std::string_view kCommerceDeletedText = "Commerce supprimé.";

// Success, NotFound when there is no such commerce, the database error when
// the row cannot be read, or CommerceBlocked
// carrying "Commerce supprimé." when its deleted mark is set (NULL counts as 0).
[[nodiscard]] Status ensure_commerce_not_deleted(db::Connection& conn, const std::string& commerce_id);

struct CreateCommerceInput {
    std::string name;
    std::string currency;
    std::optional<std::string> country_code;
    std::string owner_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> password;
    std::string pin;
};

struct CreatedCommerce {
    std::string commerce_id;
    std::string account_id;
    std::string join_code;
};

// Writes the commerce, its owner's account and membership and their change
// records, all or nothing (one transaction, or a savepoint when the caller
// already holds one). Refusals are Validation errors written before anything.
// The secrets are hashed between two lent steps, holding no connection; the
// phone number is checked again under the write lock.
[[nodiscard]] Result<CreatedCommerce> create_commerce(const db::ConnectionLender& lend, CreateCommerceInput input);

// Removes what create_commerce wrote for one commerce (change records,
// memberships, default alert rules, the owner's account, the commerce), one
// statement after the other outside any transaction; a failed statement does
// not stop the next.
void delete_created_commerce(db::Connection& conn, const std::string& commerce_id, const std::string& account_id);

// Nine characters: four code letters, "-", four code letters, from
// "ABCDEFGHJKMNPQRSTUVWXYZ23456789".
std::string generate_join_code();
// The first character of each of the first two words of the name (words split
// at Unicode white space), as they are written.
std::string collect_commerce_initials(std::string_view name);
// Whether the commerce holds any money amount: a financial document, a priced
// or costed product, unit or variant, or a customer credit limit.
[[nodiscard]] Result<bool> commerce_has_money_data(db::Connection& conn, const std::string& commerce_id);

struct UpdateCommerceInput {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> commerce_type;
    std::optional<std::string> city;
    std::string currency;
    std::optional<std::string> phone;
    std::optional<std::string> email;
};

inline constexpr std::string_view kCurrencyLockedText =
    "La devise ne peut plus être modifiée : ce commerce contient déjà des montants (ventes, achats, "
    "dépenses, crédits, avances, devis, prix ou coûts au catalogue, plafonds de crédit). Les changer de "
    "devise les falsifierait.";

[[nodiscard]] Status update_commerce_profile(db::Connection& conn, const MemberContext& caller,
                                             const UpdateCommerceInput& input);
[[nodiscard]] Result<std::string> regenerate_join_code(db::Connection& conn, const MemberContext& caller);
[[nodiscard]] Status soft_delete_commerce(db::Connection& conn, const MemberContext& caller,
                                          std::string_view confirmation);
[[nodiscard]] Status restore_commerce(db::Connection& conn, const MemberContext& caller);

// The name of a commerce; none without the commerce.
[[nodiscard]] Result<std::optional<std::string>> read_commerce_name(db::Connection& conn,
                                                                    std::string_view commerce_id);
// The id of the oldest commerce of this installation; none without one.
[[nodiscard]] Result<std::optional<std::string>> oldest_commerce_id(db::Connection& conn);

}  // namespace tarveno

// core/catalogue/photos.hpp
// The photo of a product, customer, supplier, treasury account, user account
// or the commerce itself, stored as an image data URL in the row's
// photo_path column.
#pragma once

#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::catalogue {

inline constexpr size_t kMaxPhotoBytes = 1'500'000;

struct EntityPhotoInput {
    std::string kind;  // "product", "client", "supplier", "treasury", "account" or "commerce"
    std::string id;
    std::string data_url;  // blank clears the photo
};

// Whether the account has a membership, of any status, in the commerce.
Result<bool> account_is_member(db::Connection& conn, std::string_view account_id, std::string_view commerce_id);

// Sets or clears the photo of a record of the caller's commerce. The write
// and its change record are kept or dropped together.
Status save_entity_photo(db::Connection& conn, const MemberContext& caller, const EntityPhotoInput& input);

}  // namespace tarveno::catalogue

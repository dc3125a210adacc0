// core/catalogue/attachments.hpp
// Image attachments of purchases, expenses and supplier debts: one row per
// image, holding the data URL whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/catalogue/types.hpp"

namespace tarveno::catalogue {

inline constexpr size_t kMaxAttachmentBytes = 2'500'000;

struct AttachmentOwner {
    std::string_view table;
    PermissionKey permission;
};

// "purchase", "expense" or "supplier_debt" (exact bytes), else the
// validation error "Type de pièce jointe inconnu.".
Result<AttachmentOwner> attachment_owner_table(std::string_view owner_type);

// The owner must be a row of the commerce: not found otherwise.
Status ensure_attachment_owner(db::Connection& conn, std::string_view owner_type, std::string_view owner_id,
                               std::string_view commerce_id);

// Needs the owner type's permission. The row and its change record are kept
// or dropped together.
Result<PhotoOutput> add_attachment(db::Connection& conn, const MemberContext& caller,
                                   std::string_view owner_type, std::string_view owner_id,
                                   const std::string& data_url);
// The owner's attachments, oldest first. No permission check.
Result<std::vector<PhotoOutput>> list_attachments(db::Connection& conn, const MemberContext& caller,
                                                  std::string_view owner_type, std::string_view owner_id);
// Needs the stored owner type's permission. The delete and its change record
// are kept or dropped together.
Status delete_attachment(db::Connection& conn, const MemberContext& caller, std::string_view attachment_id);

}  // namespace tarveno::catalogue

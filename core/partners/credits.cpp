#include "core/partners/credits.hpp"

#include "core/partners/common.hpp"

namespace tarveno {

Status set_credit_due_date(db::Connection& conn, const MemberContext& caller, std::string_view credit_id,
                           const std::optional<std::string>& due_date) {
    return partners::set_due_date(conn, caller, PermissionKey::CreerVente, "customer_credits", "customer_credit",
                                  credit_id, due_date, kCreditNotFoundText);
}

}  // namespace tarveno

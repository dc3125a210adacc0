// core/sales/sale.hpp
// Sale creation (lines, payments and the routing of their money, stock with
// the offline reserve, customer credit, one change record) and the reading of
// one stored sale.
#pragma once

#include <string>
#include <string_view>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/sales/types.hpp"

namespace tarveno::sales {

inline constexpr std::string_view kCreditLabel = "Crédit client";
inline constexpr std::string_view kAdvanceLabel = "Avance client";

// Records one sale of the caller's commerce. The connection must be outside
// any transaction: the operation opens its own (under the writer lock) and
// commits it, or rolls everything back. A repeated idempotency key with the
// same content answers the stored sale and writes nothing. The journal line
// is written in the sale's transaction: the sale's own, or, for the sale of
// a quote's conversion, the conversion's.
Result<SaleOutput> create_sale(db::Connection& conn, const MemberContext& caller,
                               const CreateSaleInput& input,
                               const std::optional<std::string>& converted_quote_id = std::nullopt);

// The stored sale with its display state; NotFound when it cannot be read.
// It does not filter on a commerce: callers pass an id found in theirs.
Result<SaleOutput> read_sale(db::Connection& conn, std::string_view sale_id);

// The display state of a sale from its stored word and its customer credit.
std::string label_sale_state(std::string_view stored_state, double received, double credit_remaining,
                             double credit_paid, bool has_credit, double tolerance);

// The request fingerprint stored with an idempotency key: 16 hexadecimal
// digits of the FNV-1a hash of the canonical text of the request.
std::string sale_request_hash(const CreateSaleInput& input);

}  // namespace tarveno::sales

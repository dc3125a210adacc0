// core/sales/quote.hpp
// Quotes: reading, listing, creation, update, status changes, duplication,
// and the conversion of a quote into a sale.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/sales/types.hpp"

namespace tarveno::sales {

inline constexpr std::string_view kQuoteNotFoundText = "Devis introuvable.";

// The quote of the caller's commerce with its lines, without permission
// check; "Devis introuvable." for a missing, foreign or deleted quote.
Result<QuoteOutput> load_quote(db::Connection& conn, const MemberContext& caller,
                               const std::string& quote_id);
// voir_devis, then load_quote.
Result<QuoteOutput> get_quote(db::Connection& conn, const MemberContext& caller, const std::string& quote_id);
// The live quotes of the commerce, newest first; an exact status filter.
Result<std::vector<QuoteSummary>> list_quotes(db::Connection& conn, const MemberContext& caller,
                                              const std::optional<std::string>& statut);
Result<QuoteOutput> create_quote(db::Connection& conn, const MemberContext& caller,
                                 const CreateQuoteInput& input);
Result<QuoteOutput> update_quote(db::Connection& conn, const MemberContext& caller,
                                 const std::string& quote_id, const CreateQuoteInput& input);
Status set_quote_statut(db::Connection& conn, const MemberContext& caller, const std::string& quote_id,
                        const std::string& statut);
Result<QuoteOutput> duplicate_quote(db::Connection& conn, const MemberContext& caller,
                                    const std::string& source_id);
// Claims the quote, makes the sale with create_sale from the request as
// sent, and records the sale on the quote; a failed sale gives the claim
// back. One quote never yields two sales.
Result<SaleOutput> convert_quote_to_sale(db::Connection& conn, const MemberContext& caller,
                                         const std::string& quote_id, const CreateSaleInput& input);

}  // namespace tarveno::sales

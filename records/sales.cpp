/*
 * Provides the field tables for sales, returns and quotes. The parent records reach the tables of
 * their lines and payments through the element types of their vectors, so a change to a line
 * record also changes what its parent accepts.
 */
#include "records/sales.hpp"

namespace tarveno::records {

// In the array form, unit_factor may be left off: eight elements suffice and it keeps the member's
// initial value, but orig_price at position 7 must stand, if only as null. The discount is
// Required for a sale and Default for a quote, so only a quote may omit it.
TV_RECORD(SaleItemInput, TV_FIELD(product_id, Required), TV_FIELD(product_code, Required),
          TV_FIELD(product_name, Required), TV_FIELD(variant, Optional), TV_FIELD(unit_name, Optional),
          TV_FIELD(qty, Required), TV_FIELD(unit_price, Required), TV_FIELD(orig_price, Optional),
          TV_FIELD(unit_factor, Default))
TV_RECORD(SalePaymentInput, TV_FIELD(treasury_account_id, Optional), TV_FIELD(mode_label, Required),
          TV_FIELD(amount, Required))
TV_RECORD(CreateSaleInput, TV_FIELD(client_id, Optional), TV_FIELD(items, Required),
          TV_FIELD(payments, Required), TV_FIELD(discount, Required), TV_FIELD(cash_session_id, Optional),
          TV_FIELD(idempotency_key, OptionalTail), TV_FIELD(due_date, OptionalTail))
TV_RECORD(AnnulerBody, TV_FIELD(reason, OptionalTail))
TV_RECORD(ReturnItemInput, TV_FIELD(sale_item_id, Required), TV_FIELD(qty, Required))
TV_RECORD(CreateReturnInput, TV_FIELD(sale_id, Default), TV_FIELD(items, Required),
          TV_FIELD(reason, OptionalTail), TV_FIELD(refund_mode, OptionalTail),
          TV_FIELD(refund_account_id, OptionalTail))
TV_RECORD(QuoteLineInput, TV_FIELD(product_id, Optional), TV_FIELD(product_code, Required),
          TV_FIELD(product_name, Required), TV_FIELD(variant, Optional), TV_FIELD(unit_name, Optional),
          TV_FIELD(qty, Required), TV_FIELD(unit_price, Required))
TV_RECORD(CreateQuoteInput, TV_FIELD(client_id, Optional), TV_FIELD(client_name, Optional),
          TV_FIELD(client_phone, Optional), TV_FIELD(notes, Optional), TV_FIELD(valid_until, Optional),
          TV_FIELD(discount, Default), TV_FIELD(lines, Required))
TV_RECORD(DevisStatutBody, TV_FIELD(statut, Required))

}  // namespace tarveno::records

/*
 * Gives the writer in records/frame.cpp the field tables of the sale, quote, inventory, cash,
 * treasury, purchase and payment answers. An answer leaves as an object whose members follow the
 * table's order, as an object with its keys sorted by bytes, or as an array of bare values,
 * depending on the two flags passed to encode. A field that holds a list hands each of its
 * elements to the element's own table, with the same flags. Presence plays no part in writing: a
 * member that holds none goes out as null and keeps its place.
 */
#include "records/answers.hpp"

namespace tarveno::records {

// The order of the fields is what a client sees: CreditPaymentOutput with credit_id c1, payment_id
// p1, remaining 12.5 and status open is written as
// {"credit_id":"c1","payment_id":"p1","remaining":12.5,"status":"open"}, or by position as
// ["c1","p1",12.5,"open"]. Moving a field therefore changes the meaning of a positional answer
// without any error. With sorted keys ExpenseOutput goes out as amount, id, label, reference,
// status, and since sorting also applies to the positional form, the places shift there too. A
// member that has no field here is not written, and a table may hold at most 64 fields.
TV_RECORD(SaleOutput, TV_FIELD(id, Required), TV_FIELD(ref, Required), TV_FIELD(client_id, OptionalTail),
          TV_FIELD(client_name, OptionalTail), TV_FIELD(seller_id, Required), TV_FIELD(seller_name, Required),
          TV_FIELD(state, Required), TV_FIELD(subtotal, Required), TV_FIELD(discount, Required),
          TV_FIELD(total, Required), TV_FIELD(received, Required), TV_FIELD(remaining, Required),
          TV_FIELD(created_at, Required), TV_FIELD(payment_labels, Required),
          TV_FIELD(returned_total, Required))
TV_RECORD(ReturnOutput, TV_FIELD(return_id, Required), TV_FIELD(refund_amount, Required),
          TV_FIELD(new_state, Required))
TV_RECORD(QuoteLineOutput, TV_FIELD(id, Required), TV_FIELD(product_id, OptionalTail),
          TV_FIELD(product_code, Required), TV_FIELD(product_name, Required), TV_FIELD(variant, OptionalTail),
          TV_FIELD(unit_name, OptionalTail), TV_FIELD(qty, Required), TV_FIELD(unit_price, Required),
          TV_FIELD(line_total, Required))
TV_RECORD(QuoteOutput, TV_FIELD(id, Required), TV_FIELD(ref, Required), TV_FIELD(client_id, OptionalTail),
          TV_FIELD(client_name, OptionalTail), TV_FIELD(client_phone, OptionalTail),
          TV_FIELD(seller_name, OptionalTail), TV_FIELD(statut, Required), TV_FIELD(currency, Required),
          TV_FIELD(subtotal, Required), TV_FIELD(discount, Required), TV_FIELD(total, Required),
          TV_FIELD(notes, OptionalTail), TV_FIELD(valid_until, OptionalTail),
          TV_FIELD(converted_sale_id, OptionalTail), TV_FIELD(created_at, Required),
          TV_FIELD(lines, Required))
TV_RECORD(QuoteSummary, TV_FIELD(id, Required), TV_FIELD(ref, Required), TV_FIELD(client_name, OptionalTail),
          TV_FIELD(client_phone, OptionalTail), TV_FIELD(seller_name, OptionalTail),
          TV_FIELD(statut, Required), TV_FIELD(currency, Required), TV_FIELD(total, Required),
          TV_FIELD(created_at, Required), TV_FIELD(valid_until, OptionalTail))
TV_RECORD(InventorySessionOutput, TV_FIELD(id, Required), TV_FIELD(title, Required),
          TV_FIELD(scope, Required), TV_FIELD(scope_value, OptionalTail), TV_FIELD(blind_count, Required),
          TV_FIELD(responsible_name, OptionalTail), TV_FIELD(status, Required),
          TV_FIELD(created_at, Required), TV_FIELD(closed_at, OptionalTail), TV_FIELD(total_lines, Required),
          TV_FIELD(counted_lines, Required), TV_FIELD(variances, Required))
TV_RECORD(InventoryCountOutput, TV_FIELD(id, Required), TV_FIELD(product_id, Required),
          TV_FIELD(product_code, Required), TV_FIELD(product_name, Required),
          TV_FIELD(variant_id, OptionalTail), TV_FIELD(variant_value, OptionalTail),
          TV_FIELD(system_qty, OptionalTail), TV_FIELD(counted_qty, OptionalTail),
          TV_FIELD(variance, OptionalTail), TV_FIELD(applied, Required))
TV_RECORD(PhotoOutput, TV_FIELD(id, Required), TV_FIELD(data_url, Required))
TV_RECORD(CashModeTotal, TV_FIELD(mode_label, Required), TV_FIELD(amount, Required),
          TV_FIELD(count, Required))
TV_RECORD(CashSessionOutput, TV_FIELD(id, Required), TV_FIELD(session_ref, Required),
          TV_FIELD(seller_id, Required), TV_FIELD(seller_name, Required), TV_FIELD(status, Required),
          TV_FIELD(initial_fund, Required), TV_FIELD(opened_at, Required), TV_FIELD(closed_at, OptionalTail),
          TV_FIELD(cash_expected, Required), TV_FIELD(counted_cash, OptionalTail),
          TV_FIELD(gap, OptionalTail), TV_FIELD(by_mode, Required), TV_FIELD(sales_count, Required))
TV_RECORD(CashMovementOutput, TV_FIELD(id, Required), TV_FIELD(movement_type, Required),
          TV_FIELD(detail, OptionalTail), TV_FIELD(mode_label, OptionalTail), TV_FIELD(amount, Required),
          TV_FIELD(seller_name, Required), TV_FIELD(created_at, Required), TV_FIELD(sale_ref, OptionalTail))
TV_RECORD(ProductOutput, TV_FIELD(id, Required), TV_FIELD(code, Required), TV_FIELD(name, Required))
TV_RECORD(TreasuryAccountOutput, TV_FIELD(id, Required), TV_FIELD(title, Required),
          TV_FIELD(account_type, Required), TV_FIELD(balance, Required), TV_FIELD(as_payment, Required))
TV_RECORD(TransferOutput, TV_FIELD(id, Required), TV_FIELD(amount, Required))
TV_RECORD(ExpenseOutput, TV_FIELD(id, Required), TV_FIELD(reference, Required), TV_FIELD(label, Required),
          TV_FIELD(amount, Required), TV_FIELD(status, Required))
TV_RECORD(ClientOutput, TV_FIELD(id, Required), TV_FIELD(name, Required))
TV_RECORD(SupplierOutput, TV_FIELD(id, Required), TV_FIELD(name, Required))
TV_RECORD(PurchaseOutput, TV_FIELD(id, Required), TV_FIELD(purchase_ref, Required),
          TV_FIELD(supplier_name, Required), TV_FIELD(state, Required), TV_FIELD(amount, Required),
          TV_FIELD(paid, Required), TV_FIELD(remaining, Required))
TV_RECORD(CreditPaymentOutput, TV_FIELD(credit_id, Required), TV_FIELD(payment_id, Required),
          TV_FIELD(remaining, Required), TV_FIELD(status, Required))
TV_RECORD(DebtPaymentOutput, TV_FIELD(debt_id, Required), TV_FIELD(payment_id, Required),
          TV_FIELD(remaining, Required), TV_FIELD(status, Required))

}  // namespace tarveno::records

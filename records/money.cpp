/*
 * Builds the field tables that tie the JSON keys of cash, treasury, expense and credit requests to
 * members of plain structs. Each TV_RECORD expands to the body of the desc() that TV_DESCRIBE
 * declared in the header; its table is built on the first call and shared by later ones. Value
 * types come from the member pointers, so only key, order and presence are chosen here.
 */
#include "records/money.hpp"

namespace tarveno::records {

// Field order matters because the array form is read by position. CreateAccountInput has title at
// 0, subtitle at 1 and account_type at 2, so an omitted subtitle must still stand as null. An
// array of three leaves balance and as_payment at their initial values and note at none.
// UpdateAccountInput starts with id, which moves title to position 1.
TV_RECORD(OpenSessionInput, TV_FIELD(initial_fund, Required))
TV_RECORD(AddMovementInput, TV_FIELD(movement_type, Required), TV_FIELD(detail, Optional),
          TV_FIELD(amount, Required))
TV_RECORD(CloseSessionBody, TV_FIELD(counted_cash, Required), TV_FIELD(treasury_account_id, Optional),
          TV_FIELD(breakdown, OptionalTail))
TV_RECORD(ValiderRemiseBody, TV_FIELD(cash_account_id, Required), TV_FIELD(received, OptionalTail))
TV_RECORD(CreateAccountInput, TV_FIELD(title, Required), TV_FIELD(subtitle, OptionalTail),
          TV_FIELD(account_type, Required), TV_FIELD(balance, Default), TV_FIELD(as_payment, Default),
          TV_FIELD(note, OptionalTail))
TV_RECORD(UpdateAccountInput, TV_FIELD(id, Default), TV_FIELD(title, Required),
          TV_FIELD(subtitle, OptionalTail), TV_FIELD(account_type, Required), TV_FIELD(as_payment, Default),
          TV_FIELD(note, OptionalTail))
TV_RECORD(ActifBody, TV_FIELD(active, Required))
TV_RECORD(CreateTransferInput, TV_FIELD(from_account_id, Required), TV_FIELD(to_account_id, Required),
          TV_FIELD(amount, Required), TV_FIELD(title, OptionalTail), TV_FIELD(idempotency_key, OptionalTail))
TV_RECORD(ManualMovementInput, TV_FIELD(account_id, Required), TV_FIELD(amount, Required),
          TV_FIELD(kind, Required), TV_FIELD(motif, Required), TV_FIELD(idempotency_key, OptionalTail))
TV_RECORD(CreateExpenseInput, TV_FIELD(label, Required), TV_FIELD(amount, Required),
          TV_FIELD(category, OptionalTail), TV_FIELD(beneficiary, OptionalTail),
          TV_FIELD(mode_label, OptionalTail), TV_FIELD(treasury_account_id, Optional),
          TV_FIELD(note, OptionalTail), TV_FIELD(expense_date, OptionalTail), TV_FIELD(status, OptionalTail),
          TV_FIELD(recurring, Default), TV_FIELD(idempotency_key, OptionalTail))
TV_RECORD(PayCreditBody, TV_FIELD(amount, Required), TV_FIELD(mode_label, Required),
          TV_FIELD(treasury_account_id, OptionalTail), TV_FIELD(idempotency_key, OptionalTail))
TV_RECORD(EcheanceBody, TV_FIELD(due_date, Optional))

}  // namespace tarveno::records

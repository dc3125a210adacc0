/*
 * Supplies the field tables for customer, supplier, purchase and alert requests. The table of
 * CreatePurchaseInput reaches that of PurchaseItemInput through the element type of its items
 * vector, so both descriptions must exist for the program to link. Where a name is an alias, the
 * specialisation belongs to the core struct behind it, so a second alias of the same struct cannot
 * be described separately.
 */
#include "records/partners.hpp"

namespace tarveno::records {

// The id of the update records is Default, so a body without that key decodes and the route can
// fill it from the path; a null id is refused. In CreatePurchaseInput, optional fields stand
// before required ones: receive_now is at position 5, so an array needs at least six elements,
// with null for an absent supplier_id, supplier_name, mode_label or note.
TV_RECORD(CreateClientInput, TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail),
          TV_FIELD(email, OptionalTail), TV_FIELD(city, OptionalTail), TV_FIELD(group_name, OptionalTail),
          TV_FIELD(credit_limit, OptionalTail), TV_FIELD(note, OptionalTail))
TV_RECORD(UpdateClientInput, TV_FIELD(id, Default), TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail),
          TV_FIELD(email, OptionalTail), TV_FIELD(city, OptionalTail), TV_FIELD(group_name, OptionalTail),
          TV_FIELD(credit_limit, OptionalTail), TV_FIELD(note, OptionalTail))
TV_RECORD(RembourserAvanceInput, TV_FIELD(amount, Required), TV_FIELD(treasury_account_id, Required))
TV_RECORD(CreateSupplierInput, TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail),
          TV_FIELD(email, OptionalTail), TV_FIELD(city, OptionalTail), TV_FIELD(category, OptionalTail),
          TV_FIELD(note, OptionalTail))
TV_RECORD(UpdateSupplierInput, TV_FIELD(id, Default), TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail),
          TV_FIELD(email, OptionalTail), TV_FIELD(city, OptionalTail), TV_FIELD(category, OptionalTail),
          TV_FIELD(note, OptionalTail))
TV_RECORD(PurchaseItemInput, TV_FIELD(product_id, Optional), TV_FIELD(product_name, Required),
          TV_FIELD(variant, Optional), TV_FIELD(qty, Required), TV_FIELD(unit_name, Optional),
          TV_FIELD(unit_cost, Required))
TV_RECORD(CreatePurchaseInput, TV_FIELD(supplier_id, OptionalTail), TV_FIELD(supplier_name, OptionalTail),
          TV_FIELD(mode_label, OptionalTail), TV_FIELD(items, Required), TV_FIELD(note, OptionalTail),
          TV_FIELD(receive_now, Required), TV_FIELD(treasury_account_id, OptionalTail),
          TV_FIELD(idempotency_key, OptionalTail), TV_FIELD(due_date, OptionalTail))
TV_RECORD(ReceptionBody, TV_FIELD(treasury_account_id, OptionalTail), TV_FIELD(due_date, OptionalTail))
TV_RECORD(UpdateAlertRuleInput, TV_FIELD(id, Default), TV_FIELD(severity, Required),
          TV_FIELD(active, Required), TV_FIELD(trigger_config, OptionalTail))
TV_RECORD(AlerteStatutBody, TV_FIELD(statut, Required))

}  // namespace tarveno::records

// core/sync/rows.hpp
// The column list of every synchronised row (core/sync/columns): the capture
// of each entity type, its applier and the table of entity types read them
// here, and a test walks each one against the schema and a captured payload.
//
// A row is selected by ?1 its id and ?2 its commerce unless told; a child
// list by ?1 its parent's id.
#pragma once

#include <span>

#include "core/sync/columns.hpp"

namespace tarveno::sync::rows {

// Catalogue and stock.
const RowShape& product();
const RowShape& product_unit();
const RowShape& product_variant();
const RowShape& product_cell_code();
const RowShape& category();
const RowShape& stock_level();    // a product's stock and its variants' ("stock_set")
const RowShape& variant_stock();  // the variants that keep a stock
const RowShape& inventory();
const RowShape& inventory_count();
const RowShape& attachment();

// Cash drawers, treasury and expenses.
const RowShape& cash_session();
const RowShape& cash_handover();  // ?2 the commerce of its session
const RowShape& cash_movement();
const RowShape& treasury_account();
const RowShape& transfer();
const RowShape& expense();

// Customers and suppliers.
const RowShape& client();
const RowShape& customer_advance();
const RowShape& supplier();
const RowShape& purchase();
const RowShape& purchase_item();

// The commerce, its members and its settings.
const RowShape& commerce();  // ?1 the commerce
const RowShape& setting();   // ?1 the key
const RowShape& alert_rule();
const RowShape& audit();
const RowShape& account();  // ?1 the account
const RowShape& membership();
const RowShape& membership_permissions();  // a membership's whole set of overrides
const RowShape& permission_override();
const RowShape& workstation();

// Quotes.
const RowShape& quote();
const RowShape& quote_item();

// Sales: the record is built from the values written, with its lines, its
// stock movements and its payments.
const RowShape& sale();
const RowShape& sale_item();
const RowShape& sale_payment();
const RowShape& stock_movement();  // of a sale, a return, a cancellation, an adjustment

// A sale's returns and cancellation, and the stock adjustments: records
// built from the values written, each with the stock movements it made.
const RowShape& sale_return();
const RowShape& sale_return_item();
const RowShape& sale_cancel();       // ?1 the sale: the record updates the sale's row
const RowShape& stock_adjustment();  // no row of its own: the reference of its movements

// Treasury movements and conflicts: records built from the values written.
const RowShape& account_movements();  // an account's new movements ("treasury_movement"), ?1 the account
const RowShape& treasury_movement();
const RowShape& sync_conflict();  // "insert" and "resolve"

// Customer credits and supplier debts, with their payments: built from the
// values written (core/sync/capture/balances); a payment's table holds no
// commerce, so it is selected by ?1 its id and ?2 the commerce of its balance.
const RowShape& customer_credit();
const RowShape& credit_payment();
const RowShape& supplier_debt();
const RowShape& debt_payment();

// Every list above, each once (the tests walk them).
std::span<const RowShape* const> all();

}  // namespace tarveno::sync::rows

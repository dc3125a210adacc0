/*
 * Gives the reader in records/frame.cpp the field tables of the product, stock, inventory and
 * image requests. A product body nests lists of units, variants, prices and cell codes; for such a
 * list the reader appends an element and fills it in place through the element's own table. The
 * lists are Default, so a body that leaves one out keeps the struct's initial value.
 */
#include "records/catalogue.hpp"

namespace tarveno::records {

// Default fields may stand before Required ones, which matters only for arrays. In CellCodeInput
// an object with barcode alone is complete, but an array of one readable element is refused with
// "invalid length 2", since barcode is in place 2 of 3. In the same way id may be left out of an
// UpdateProductInput object, yet holds the first place of the array form.
TV_RECORD(UnitInput, TV_FIELD(name, Required), TV_FIELD(factor, Required), TV_FIELD(price, Required),
          TV_FIELD(ref_unit_id, OptionalTail), TV_FIELD(barcode, OptionalTail))
TV_RECORD(VariantInput, TV_FIELD(value, Required), TV_FIELD(stock, OptionalTail),
          TV_FIELD(price, OptionalTail), TV_FIELD(barcode, OptionalTail))
TV_RECORD(PriceCell, TV_FIELD(unit, Required), TV_FIELD(variant, Required), TV_FIELD(price, Required))
TV_RECORD(CellCodeInput, TV_FIELD(unit, Default), TV_FIELD(variant, Default), TV_FIELD(barcode, Required))
TV_RECORD(CreateProductInput, TV_FIELD(code, Required), TV_FIELD(name, Required), TV_FIELD(price, Required),
          TV_FIELD(cost, Required), TV_FIELD(suivi_stock, Default), TV_FIELD(barcode, OptionalTail),
          TV_FIELD(base_unit, OptionalTail), TV_FIELD(stock, OptionalTail), TV_FIELD(stock_min, OptionalTail),
          TV_FIELD(stock_max, OptionalTail), TV_FIELD(category_id, OptionalTail),
          TV_FIELD(category_name, OptionalTail), TV_FIELD(supplier_id, OptionalTail),
          TV_FIELD(supplier_name, OptionalTail), TV_FIELD(units, Default), TV_FIELD(variants, Default),
          TV_FIELD(prices, Default), TV_FIELD(cell_codes, Default))
TV_RECORD(UpdateProductInput, TV_FIELD(id, Default), TV_FIELD(code, Required), TV_FIELD(name, Required),
          TV_FIELD(price, Required), TV_FIELD(cost, Required), TV_FIELD(suivi_stock, Default),
          TV_FIELD(barcode, OptionalTail), TV_FIELD(base_unit, OptionalTail),
          TV_FIELD(stock_min, OptionalTail), TV_FIELD(stock_max, OptionalTail),
          TV_FIELD(category_id, OptionalTail), TV_FIELD(category_name, OptionalTail),
          TV_FIELD(supplier_id, OptionalTail), TV_FIELD(supplier_name, OptionalTail),
          TV_FIELD(units, Default), TV_FIELD(variants, Default), TV_FIELD(prices, Default),
          TV_FIELD(cell_codes, Default), TV_FIELD(original_updated_at, OptionalTail))
TV_RECORD(AjusterStockBody, TV_FIELD(qty, Required), TV_FIELD(adjustment_type, OptionalTail),
          TV_FIELD(variant, OptionalTail), TV_FIELD(note, OptionalTail))
TV_RECORD(ResyncStockBody, TV_FIELD(product_id, OptionalTail))
TV_RECORD(CreateInventorySessionInput, TV_FIELD(title, Required), TV_FIELD(scope, Required),
          TV_FIELD(scope_value, OptionalTail), TV_FIELD(blind_count, Default))
TV_RECORD(SaveCountInput, TV_FIELD(count_id, Required), TV_FIELD(counted_qty, Required))
TV_RECORD(PhotoBody, TV_FIELD(data_url, Required))
TV_RECORD(AjoutPieceBody, TV_FIELD(data_url, Required))

}  // namespace tarveno::records

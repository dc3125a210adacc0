// server/views/product_children.hpp
// The child objects of a product (a unit, a variant, a cell code) written
// from a result row, shared by the product detail and the catalogue. Only
// the views' sources include it.
#pragma once

#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"
#include "server/views/frame.hpp"

namespace tarveno::read {

// Each reads its columns from `first` on, in the order name/value, numbers,
// barcode of the detail statements, and writes one object (keys in byte order).
[[nodiscard]] Status write_unit(const Row& r, int first, JsonWriter& w);
[[nodiscard]] Status write_variant(const Row& r, int first, JsonWriter& w);
[[nodiscard]] Status write_cell_code(const Row& r, int first, JsonWriter& w);

}  // namespace tarveno::read

/*
 * Builds the JSON of the stock list, of one product with its child lists, and of a product's stock
 * movements. The lists go through write_rows, which runs a statement and hands each row to a small
 * function that reads the columns by position and writes one object. read_product_detail puts a
 * product together: the header first, then the three child lists, then the price matrix text
 * turned into a value. Every statement takes the commerce id as a parameter, so the product id of
 * another commerce finds no rows.
 */
#include "server/views/products.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "server/views/frame.hpp"
#include "server/views/product_children.hpp"
#include "server/views/written.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// write_stock_rows reads these columns by number, so a new one belongs at the end. The category
// join repeats the commerce id: a category_id that points into another commerce gives an empty
// name, not that commerce's category. A NULL suivi_stock counts as tracked.
constexpr std::string_view kStockSql =
    "SELECT p.code, p.name, p.stock, p.stock_min, p.price, p.cost,\n"
    "COALESCE(c.name,'') AS categorie, p.id, COALESCE(p.base_unit,'u'), COALESCE(p.suivi_stock,1)\n"
    "FROM products p LEFT JOIN categories c ON c.id = p.category_id AND c.commerce_id = p.commerce_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY p.name";

// The detail lists are tied to the caller's commerce through their product.
constexpr std::string_view kUnitsSql =
    "SELECT u.name, u.factor, u.price, u.barcode FROM product_units u"
    " JOIN products p ON p.id = u.product_id AND p.commerce_id=?2"
    " WHERE u.product_id=?1 ORDER BY u.sort_order";
constexpr std::string_view kVariantsSql =
    "SELECT v.value, v.stock, v.price, v.barcode FROM product_variants v"
    " JOIN products p ON p.id = v.product_id AND p.commerce_id=?2"
    " WHERE v.product_id=?1 ORDER BY v.sort_order";
// Unlike units and variants, cell codes have no ORDER BY: their order is whatever SQLite yields,
// and callers must not rely on it.
constexpr std::string_view kCellCodesSql =
    "SELECT cc.unit_name, cc.variant_value, cc.barcode FROM product_cell_codes cc"
    " JOIN products p ON p.id = cc.product_id AND p.commerce_id=?2"
    " WHERE cc.product_id=?1";

// Movements can share a created_at; the higher ROWID then comes first, so the cut at 300 falls on
// a definite row.
constexpr std::string_view kMovementsSql =
    "SELECT created_at, qty_delta, kind, COALESCE(variant,''), COALESCE(ref,'')\n"
    "FROM stock_movements\n"
    "WHERE product_id=?1 AND commerce_id=?2\n"
    "ORDER BY created_at DESC, ROWID DESC LIMIT 300";

// The left joins keep the product row when it has no category or supplier, or when the id belongs
// to another commerce; the name is then empty. stock_max, price_matrix and barcode are left
// without COALESCE because the reader passes their NULL on as null.
constexpr std::string_view kProductHeaderSql =
    "SELECT p.code, p.name, p.base_unit, p.stock, p.stock_min, p.stock_max,\n"
    "p.cost, p.price, COALESCE(c.name,''), COALESCE(s.name,''), p.price_matrix,\n"
    "COALESCE(p.updated_at,''), p.barcode, COALESCE(p.suivi_stock,1)\n"
    "FROM products p\n"
    "LEFT JOIN categories c ON c.id = p.category_id AND c.commerce_id = p.commerce_id\n"
    "LEFT JOIN suppliers s ON s.id = p.supplier_id AND s.commerce_id = p.commerce_id\n"
    "WHERE p.id=?1 AND p.commerce_id=?2";

}  // namespace

// Child objects, read from column `first` on (the columns before it, if
// any, are the group key). Columns are read in the order of the statement,
// then written with their keys in byte order.
Status write_unit(const Row& r, int first, JsonWriter& w) {
    // The text views refer to the current row, so they have to be written out before the statement
    // moves on; the block below does so within this call.
    TV_TRY_ASSIGN(std::string_view name, r.text_view(first));
    TV_TRY_ASSIGN(double factor, r.number(first + 1));
    TV_TRY_ASSIGN(double price, r.number(first + 2));
    TV_TRY_ASSIGN(auto barcode, r.opt_text_view(first + 3));
    // Upper bound of the bytes the block writes. Keys and punctuation take 39 bytes and a null
    // barcode 4 more, 43 in all, within the 64; the two numbers and two strings are counted apart.
    // A new key or value must be added to this sum, since the put functions get a position but no
    // end to check against.
    const size_t room = 64 + 2 * kJsonNumberRoom + json_string_room(name.size()) +
                        json_string_room(barcode ? barcode->size() : 2);
    // The function receives the write position and returns the position after its last byte. Each
    // put call returns the advanced position, which is why every result goes back into `o`;
    // dropping one would overwrite what was just written.
    w.block(room, [&](char* o) {
        o = put_bytes(o, "{\"barcode\":");
        o = barcode ? put_json_string(o, *barcode) : put_bytes(o, "null");
        o = put_json_number(put_bytes(o, ",\"factor\":"), factor);
        o = put_json_string(put_bytes(o, ",\"name\":"), name);
        o = put_json_number(put_bytes(o, ",\"price\":"), price);
        return put_bytes(o, "}");
    });
    return {};
}

Status write_variant(const Row& r, int first, JsonWriter& w) {
    TV_TRY_ASSIGN(std::string_view value, r.text_view(first));
    // Stock and price may both be NULL for a variant and are written as null, which keeps a
    // missing value apart from 0.
    TV_TRY_ASSIGN(auto stock, r.opt_number(first + 1));
    TV_TRY_ASSIGN(auto price, r.opt_number(first + 2));
    TV_TRY_ASSIGN(auto barcode, r.opt_text_view(first + 3));
    // Keys and punctuation take 39 bytes here too, and three nulls of 4 bytes bring the worst case
    // to 51 of the 64.
    const size_t room = 64 + 2 * kJsonNumberRoom + json_string_room(value.size()) +
                        json_string_room(barcode ? barcode->size() : 2);
    w.block(room, [&](char* o) {
        o = put_bytes(o, "{\"barcode\":");
        o = barcode ? put_json_string(o, *barcode) : put_bytes(o, "null");
        o = put_bytes(o, ",\"price\":");
        o = price ? put_json_number(o, *price) : put_bytes(o, "null");
        o = put_bytes(o, ",\"stock\":");
        o = stock ? put_json_number(o, *stock) : put_bytes(o, "null");
        o = put_json_string(put_bytes(o, ",\"value\":"), value);
        return put_bytes(o, "}");
    });
    return {};
}

Status write_cell_code(const Row& r, int first, JsonWriter& w) {
    // All three columns are read as required text, so the barcode has no null branch as it has in
    // the two functions above.
    TV_TRY_ASSIGN(std::string_view unit, r.text_view(first));
    TV_TRY_ASSIGN(std::string_view variant, r.text_view(first + 1));
    TV_TRY_ASSIGN(std::string_view barcode, r.text_view(first + 2));
    // The 48 covers 31 bytes of keys and punctuation; there are no numbers to count.
    const size_t room = 48 + json_string_room(unit.size()) + json_string_room(variant.size()) +
                        json_string_room(barcode.size());
    w.block(room, [&](char* o) {
        o = put_json_string(put_bytes(o, "{\"barcode\":"), barcode);
        o = put_json_string(put_bytes(o, ",\"unit\":"), unit);
        o = put_json_string(put_bytes(o, ",\"variant\":"), variant);
        return put_bytes(o, "}");
    });
    return {};
}

json parse_price_matrix(const std::optional<std::string>& text) {
    if (!text) return json::array();
    // The stored matrix may come from another installation: read strictly
    // (nesting of 128 levels or more, a byte-order mark, a repeated key or
    // trailing text count as not JSON).
    auto parsed = read_json_value(*text);
    // The read error is dropped, so an unreadable matrix does not stop the rest of the product
    // from being answered. Valid JSON of another shape, such as {}, passes through unchanged, so
    // the result is not always an array.
    if (!parsed) return json::array();
    return std::move(*parsed);
}

Status write_stock_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kStockSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          // Every column is read before begin_object, so one that fails ends the
                          // call without leaving a half-written object in `w`.
                          TV_TRY_ASSIGN(std::string_view code, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view name, r.text_view(1));
                          TV_TRY_ASSIGN(double stock, r.number(2));
                          TV_TRY_ASSIGN(double stock_min, r.number(3));
                          TV_TRY_ASSIGN(double price, r.number(4));
                          TV_TRY_ASSIGN(double cost, r.number(5));
                          TV_TRY_ASSIGN(std::string_view category, r.text_view(6));
                          TV_TRY_ASSIGN(bool tracked, r.flag(9));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
                          TV_TRY_ASSIGN(std::string_view base_unit, r.text_view(8));
                          w.begin_object();
                          // Keys go out in the order of these calls, so byte order is kept by
                          // hand; a new key has to be placed accordingly.
                          w.key("base_unit").string(base_unit);
                          w.key("categorie").string(category);
                          w.key("code").string(code);
                          w.key("cout").number(cost);
                          w.key("id").string(id);
                          w.key("nom").string(name);
                          w.key("prix").number(price);
                          // Reaching the minimum already counts: a tracked product with stock 5
                          // and stock_min 5 gives true, with stock 6 false. A stock_min of 0 means
                          // no threshold, so stock -2 still gives false, as does any untracked
                          // product.
                          w.key("sous_seuil").boolean(tracked && stock_min > 0 && stock <= stock_min);
                          w.key("stock").number(stock);
                          w.key("stock_min").number(stock_min);
                          w.key("suivi_stock").boolean(tracked);
                          w.end_object();
                          return {};
                      });
}

Result<json> read_product_unit_rows(db::Connection& conn, std::string_view product_id,
                                    std::string_view commerce_id) {
    // The rows are written by write_unit and the result is handed back as a json value, so the
    // shape of a unit is defined in one place. The parameters are the product as ?1 and the
    // commerce as ?2; both are strings, so a swap would compile and match the wrong columns.
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kUnitsSql, Params{std::string(product_id), std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_unit(r, 0, w); });
    });
}

Result<json> read_product_variant_rows(db::Connection& conn, std::string_view product_id,
                                       std::string_view commerce_id) {
    // The first column is 0 because kVariantsSql puts no group key before the value.
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kVariantsSql, Params{std::string(product_id), std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_variant(r, 0, w); });
    });
}

Result<json> read_product_cell_code_rows(db::Connection& conn, std::string_view product_id,
                                         std::string_view commerce_id) {
    // A product without cell codes and a product of another commerce look the same here: no rows,
    // and no error.
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kCellCodesSql, Params{std::string(product_id), std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_cell_code(r, 0, w); });
    });
}

Result<json> read_product_header(db::Connection& conn, std::string_view product_id,
                                 std::string_view commerce_id) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kProductHeaderSql,
                                             Params{std::string(product_id), std::string(commerce_id)}));
    return read_first_row(st, [&](const Row& r) -> Result<json> {
        json o = json::object();
        o["id"] = std::string(product_id);
        TV_TRY_ASSIGN(o["code"], r.text(0));
        TV_TRY_ASSIGN(o["nom"], r.text(1));
        TV_TRY_ASSIGN(o["base_unit"], r.text(2));
        TV_TRY_ASSIGN(double stock, r.number(3));
        o["stock"] = json_float(stock);
        TV_TRY_ASSIGN(double stock_min, r.number(4));
        o["stock_min"] = json_float(stock_min);
        // A NULL maximum stays null in the answer, distinct from a maximum of 0.
        TV_TRY_ASSIGN(auto stock_max, r.opt_number(5));
        o["stock_max"] = json_opt_float(stock_max);
        TV_TRY_ASSIGN(double cost, r.number(6));
        o["cout"] = json_float(cost);
        TV_TRY_ASSIGN(double price, r.number(7));
        o["prix"] = json_float(price);
        TV_TRY_ASSIGN(o["categorie"], r.text(8));
        TV_TRY_ASSIGN(o["fournisseur"], r.text(9));
        TV_TRY_ASSIGN(auto matrix, r.opt_text(10));
        // The matrix stays raw text at this stage. read_product_detail parses it into "prices" and
        // leaves this key in place beside it.
        o["price_matrix"] = json_opt_text(matrix);
        TV_TRY_ASSIGN(o["updated_at"], r.text(11));
        TV_TRY_ASSIGN(auto barcode, r.opt_text(12));
        o["barcode"] = json_opt_text(barcode);
        TV_TRY_ASSIGN(o["suivi_stock"], r.flag(13));
        return o;
    });
}

Result<std::optional<json>> read_product_detail(db::Connection& conn, std::string_view product_id,
                                                std::string_view commerce_id) {
    // The header is read first because it decides whether there is a product at all: when it
    // fails, its error is replaced by an empty optional and the child lists are not queried. From
    // the units on, a failure is returned as an error.
    auto header = read_product_header(conn, product_id, commerce_id);
    if (!header) return std::optional<json>{};
    json product = std::move(*header);
    TV_TRY_ASSIGN(json units, read_product_unit_rows(conn, product_id, commerce_id));
    TV_TRY_ASSIGN(json variants, read_product_variant_rows(conn, product_id, commerce_id));
    std::optional<std::string> matrix;
    // get<std::string> throws on a json value that is not a string, so a null matrix must be
    // tested for first. The optional then stays empty and "prices" becomes an empty array.
    if (product["price_matrix"].is_string()) matrix = product["price_matrix"].get<std::string>();
    TV_TRY_ASSIGN(json cells, read_product_cell_code_rows(conn, product_id, commerce_id));
    product["units"] = std::move(units);
    product["variants"] = std::move(variants);
    product["prices"] = parse_price_matrix(matrix);
    product["cell_codes"] = std::move(cells);
    return std::optional<json>(std::move(product));
}

Status write_stock_movement_rows(db::Connection& conn, std::string_view product_id,
                                 std::string_view commerce_id, JsonWriter& w) {
    Params params{std::string(product_id), std::string(commerce_id)};
    return write_rows(conn, kMovementsSql, params, w, [](const Row& r, JsonWriter& w) -> Status {
        TV_TRY_ASSIGN(std::string_view date, r.text_view(0));
        TV_TRY_ASSIGN(double qty, r.number(1));
        TV_TRY_ASSIGN(std::string_view kind, r.text_view(2));
        TV_TRY_ASSIGN(std::string_view variant, r.text_view(3));
        TV_TRY_ASSIGN(std::string_view ref, r.text_view(4));
        w.begin_object();
        w.key("date").string(date);
        w.key("declinaison").string(variant);
        w.key("kind").string(kind);
        // The quantity is qty_delta as stored, a change of stock and not the level after it.
        w.key("qte").number(qty);
        w.key("ref").string(ref);
        w.end_object();
        return {};
    });
}

}  // namespace tarveno::read

#include "server/views/products.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

constexpr std::string_view kStockSql =
    "SELECT p.code, p.name, p.stock, p.stock_min, p.price, p.cost,\n"
    "COALESCE(c.name,'') AS categorie, p.id, COALESCE(p.base_unit,'u'), COALESCE(p.suivi_stock,1)\n"
    "FROM products p LEFT JOIN categories c ON c.id = p.category_id AND c.commerce_id = p.commerce_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY p.name";

constexpr std::string_view kCatalogueSql =
    "SELECT p.id, p.code, p.name, p.base_unit, p.stock, p.price, p.cost, COALESCE(c.name,''), p.barcode,\n"
    "COALESCE(p.suivi_stock,1), p.price_matrix\n"
    "FROM products p LEFT JOIN categories c ON c.id = p.category_id AND c.commerce_id = p.commerce_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY p.name";

constexpr std::string_view kCatalogueUnitsSql =
    "SELECT u.product_id, u.name, u.factor, u.price, u.barcode\n"
    "FROM product_units u JOIN products p ON p.id = u.product_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY u.sort_order";

constexpr std::string_view kCatalogueVariantsSql =
    "SELECT v.product_id, v.value, v.stock, v.price, v.barcode\n"
    "FROM product_variants v JOIN products p ON p.id = v.product_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1\n"
    "ORDER BY v.sort_order";

constexpr std::string_view kCatalogueCellCodesSql =
    "SELECT cc.product_id, cc.unit_name, cc.variant_value, cc.barcode\n"
    "FROM product_cell_codes cc JOIN products p ON p.id = cc.product_id\n"
    "WHERE p.commerce_id=?1 AND p.active=1";

// The detail lists are tied to the caller's commerce through their product.
constexpr std::string_view kUnitsSql =
    "SELECT u.name, u.factor, u.price, u.barcode FROM product_units u"
    " JOIN products p ON p.id = u.product_id AND p.commerce_id=?2"
    " WHERE u.product_id=?1 ORDER BY u.sort_order";
constexpr std::string_view kVariantsSql =
    "SELECT v.value, v.stock, v.price, v.barcode FROM product_variants v"
    " JOIN products p ON p.id = v.product_id AND p.commerce_id=?2"
    " WHERE v.product_id=?1 ORDER BY v.sort_order";
constexpr std::string_view kCellCodesSql =
    "SELECT cc.unit_name, cc.variant_value, cc.barcode FROM product_cell_codes cc"
    " JOIN products p ON p.id = cc.product_id AND p.commerce_id=?2"
    " WHERE cc.product_id=?1";

constexpr std::string_view kMovementsSql =
    "SELECT created_at, qty_delta, kind, COALESCE(variant,''), COALESCE(ref,'')\n"
    "FROM stock_movements\n"
    "WHERE product_id=?1 AND commerce_id=?2\n"
    "ORDER BY created_at DESC, ROWID DESC LIMIT 300";

constexpr std::string_view kProductHeaderSql =
    "SELECT p.code, p.name, p.base_unit, p.stock, p.stock_min, p.stock_max,\n"
    "p.cost, p.price, COALESCE(c.name,''), COALESCE(s.name,''), p.price_matrix,\n"
    "COALESCE(p.updated_at,''), p.barcode, COALESCE(p.suivi_stock,1)\n"
    "FROM products p\n"
    "LEFT JOIN categories c ON c.id = p.category_id AND c.commerce_id = p.commerce_id\n"
    "LEFT JOIN suppliers s ON s.id = p.supplier_id AND s.commerce_id = p.commerce_id\n"
    "WHERE p.id=?1 AND p.commerce_id=?2";

// Child objects, read from column `first` on (the columns before it, if
// any, are the group key).
[[nodiscard]] Result<json> unit_object(const Row& r, int first) {
    json o = json::object();
    TV_TRY_ASSIGN(o["name"], r.text(first));
    TV_TRY_ASSIGN(double factor, r.number(first + 1));
    o["factor"] = json_float(factor);
    TV_TRY_ASSIGN(double price, r.number(first + 2));
    o["price"] = json_float(price);
    TV_TRY_ASSIGN(auto barcode, r.opt_text(first + 3));
    o["barcode"] = json_opt_text(barcode);
    return o;
}

[[nodiscard]] Result<json> variant_object(const Row& r, int first) {
    json o = json::object();
    TV_TRY_ASSIGN(o["value"], r.text(first));
    TV_TRY_ASSIGN(auto stock, r.opt_number(first + 1));
    o["stock"] = json_opt_float(stock);
    TV_TRY_ASSIGN(auto price, r.opt_number(first + 2));
    o["price"] = json_opt_float(price);
    TV_TRY_ASSIGN(auto barcode, r.opt_text(first + 3));
    o["barcode"] = json_opt_text(barcode);
    return o;
}

[[nodiscard]] Result<json> cell_code_object(const Row& r, int first) {
    json o = json::object();
    TV_TRY_ASSIGN(o["unit"], r.text(first));
    TV_TRY_ASSIGN(o["variant"], r.text(first + 1));
    TV_TRY_ASSIGN(o["barcode"], r.text(first + 2));
    return o;
}

using ChildMap = std::unordered_map<std::string, json>;
using ChildObject = Result<json> (*)(const Row&, int);

// Runs one child statement over the whole commerce and groups its objects by
// the product id of column 0, keeping the statement's row order.
[[nodiscard]] Result<ChildMap> query_rows_by_product(db::Connection& conn, std::string_view commerce_id,
                                                     std::string_view sql, ChildObject child) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, Params{std::string(commerce_id)}));
    ChildMap groups;
    Row row(st);
    while (true) {
        TV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        TV_TRY_ASSIGN(std::string product_id, row.text(0));
        TV_TRY_ASSIGN(json object, child(row, 1));
        auto [it, inserted] = groups.try_emplace(std::move(product_id), json::array());
        it->second.push_back(std::move(object));
    }
    return groups;
}

json take_group(ChildMap& groups, const std::string& product_id) {
    auto it = groups.find(product_id);
    if (it == groups.end()) return json::array();
    return std::move(it->second);
}

}  // namespace

json parse_price_matrix(const std::optional<std::string>& text) {
    if (!text) return json::array();
    // Only blanks may surround the value; the parser would also skip a BOM.
    if (text->starts_with("\xEF\xBB\xBF")) return json::array();
    // Depth-limited parse: a nesting of 128 levels or more counts as not JSON.
    int depth = 0;
    bool too_deep = false;
    json parsed = json::parse(
        *text,
        [&](int d, json::parse_event_t event, json&) {
            if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
                depth = d + 1;
                if (depth >= 128) too_deep = true;
            }
            return !too_deep;
        },
        /*allow_exceptions=*/false);
    if (too_deep || parsed.is_discarded()) return json::array();
    return parsed;
}

Result<json> read_stock_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kStockSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["code"], r.text(0));
        TV_TRY_ASSIGN(o["nom"], r.text(1));
        TV_TRY_ASSIGN(double stock, r.number(2));
        o["stock"] = json_float(stock);
        TV_TRY_ASSIGN(double stock_min, r.number(3));
        o["stock_min"] = json_float(stock_min);
        TV_TRY_ASSIGN(double price, r.number(4));
        o["prix"] = json_float(price);
        TV_TRY_ASSIGN(double cost, r.number(5));
        o["cout"] = json_float(cost);
        TV_TRY_ASSIGN(o["categorie"], r.text(6));
        TV_TRY_ASSIGN(bool tracked, r.flag(9));
        o["suivi_stock"] = tracked;
        o["sous_seuil"] = tracked && stock_min > 0 && stock <= stock_min;
        TV_TRY_ASSIGN(o["id"], r.text(7));
        TV_TRY_ASSIGN(o["base_unit"], r.text(8));
        return o;
    });
}

Result<json> read_catalogue_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kCatalogueSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["id"], r.text(0));
        TV_TRY_ASSIGN(o["code"], r.text(1));
        TV_TRY_ASSIGN(o["nom"], r.text(2));
        TV_TRY_ASSIGN(o["base_unit"], r.text(3));
        TV_TRY_ASSIGN(double stock, r.number(4));
        o["stock"] = json_float(stock);
        TV_TRY_ASSIGN(double price, r.number(5));
        o["prix"] = json_float(price);
        TV_TRY_ASSIGN(double cost, r.number(6));
        o["cout"] = json_float(cost);
        TV_TRY_ASSIGN(o["categorie"], r.text(7));
        TV_TRY_ASSIGN(auto barcode, r.opt_text(8));
        o["barcode"] = json_opt_text(barcode);
        TV_TRY_ASSIGN(o["suivi_stock"], r.flag(9));
        TV_TRY_ASSIGN(auto matrix, r.opt_text(10));
        o["prices"] = parse_price_matrix(matrix);
        return o;
    });
}

Result<json> read_catalogue(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(json products, read_catalogue_rows(conn, commerce_id));
    TV_TRY_ASSIGN(ChildMap units, query_rows_by_product(conn, commerce_id, kCatalogueUnitsSql, unit_object));
    TV_TRY_ASSIGN(ChildMap variants,
                  query_rows_by_product(conn, commerce_id, kCatalogueVariantsSql, variant_object));
    TV_TRY_ASSIGN(ChildMap cells,
                  query_rows_by_product(conn, commerce_id, kCatalogueCellCodesSql, cell_code_object));
    for (json& product : products) {
        auto id_it = product.find("id");
        std::string id = (id_it != product.end() && id_it->is_string()) ? id_it->get<std::string>() : "";
        product["units"] = take_group(units, id);
        product["variants"] = take_group(variants, id);
        product["cell_codes"] = take_group(cells, id);
    }
    json answer = json::object();
    answer["produits"] = std::move(products);
    return answer;
}

Result<json> read_product_unit_rows(db::Connection& conn, std::string_view product_id,
                                    std::string_view commerce_id) {
    return read_rows(conn, kUnitsSql, Params{std::string(product_id), std::string(commerce_id)},
                     [](const Row& r) { return unit_object(r, 0); });
}

Result<json> read_product_variant_rows(db::Connection& conn, std::string_view product_id,
                                       std::string_view commerce_id) {
    return read_rows(conn, kVariantsSql, Params{std::string(product_id), std::string(commerce_id)},
                     [](const Row& r) { return variant_object(r, 0); });
}

Result<json> read_product_cell_code_rows(db::Connection& conn, std::string_view product_id,
                                         std::string_view commerce_id) {
    return read_rows(conn, kCellCodesSql, Params{std::string(product_id), std::string(commerce_id)},
                     [](const Row& r) { return cell_code_object(r, 0); });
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
        TV_TRY_ASSIGN(auto stock_max, r.opt_number(5));
        o["stock_max"] = json_opt_float(stock_max);
        TV_TRY_ASSIGN(double cost, r.number(6));
        o["cout"] = json_float(cost);
        TV_TRY_ASSIGN(double price, r.number(7));
        o["prix"] = json_float(price);
        TV_TRY_ASSIGN(o["categorie"], r.text(8));
        TV_TRY_ASSIGN(o["fournisseur"], r.text(9));
        TV_TRY_ASSIGN(auto matrix, r.opt_text(10));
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
    auto header = read_product_header(conn, product_id, commerce_id);
    if (!header) return std::optional<json>{};
    json product = std::move(*header);
    TV_TRY_ASSIGN(json units, read_product_unit_rows(conn, product_id, commerce_id));
    TV_TRY_ASSIGN(json variants, read_product_variant_rows(conn, product_id, commerce_id));
    std::optional<std::string> matrix;
    if (product["price_matrix"].is_string()) matrix = product["price_matrix"].get<std::string>();
    TV_TRY_ASSIGN(json cells, read_product_cell_code_rows(conn, product_id, commerce_id));
    product["units"] = std::move(units);
    product["variants"] = std::move(variants);
    product["prices"] = parse_price_matrix(matrix);
    product["cell_codes"] = std::move(cells);
    return std::optional<json>(std::move(product));
}

Result<json> read_stock_movement_rows(db::Connection& conn, std::string_view product_id,
                                      std::string_view commerce_id) {
    Params params{std::string(product_id), std::string(commerce_id)};
    return read_rows(conn, kMovementsSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["date"], r.text(0));
        TV_TRY_ASSIGN(double qty, r.number(1));
        o["qte"] = json_float(qty);
        TV_TRY_ASSIGN(o["kind"], r.text(2));
        TV_TRY_ASSIGN(o["declinaison"], r.text(3));
        TV_TRY_ASSIGN(o["ref"], r.text(4));
        return o;
    });
}

}  // namespace tarveno::read

#include "server/views/products.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "server/views/frame.hpp"
#include "server/views/written.hpp"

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
// any, are the group key). Columns are read in the order of the statement,
// then written with their keys in byte order.
[[nodiscard]] Status write_unit(const Row& r, int first, JsonWriter& w) {
    TV_TRY_ASSIGN(std::string_view name, r.text_view(first));
    TV_TRY_ASSIGN(double factor, r.number(first + 1));
    TV_TRY_ASSIGN(double price, r.number(first + 2));
    TV_TRY_ASSIGN(auto barcode, r.opt_text_view(first + 3));
    w.begin_object();
    w.key("barcode").opt_string(barcode);
    w.key("factor").number(factor);
    w.key("name").string(name);
    w.key("price").number(price);
    w.end_object();
    return {};
}

[[nodiscard]] Status write_variant(const Row& r, int first, JsonWriter& w) {
    TV_TRY_ASSIGN(std::string_view value, r.text_view(first));
    TV_TRY_ASSIGN(auto stock, r.opt_number(first + 1));
    TV_TRY_ASSIGN(auto price, r.opt_number(first + 2));
    TV_TRY_ASSIGN(auto barcode, r.opt_text_view(first + 3));
    w.begin_object();
    w.key("barcode").opt_string(barcode);
    w.key("price").opt_number(price);
    w.key("stock").opt_number(stock);
    w.key("value").string(value);
    w.end_object();
    return {};
}

[[nodiscard]] Status write_cell_code(const Row& r, int first, JsonWriter& w) {
    TV_TRY_ASSIGN(std::string_view unit, r.text_view(first));
    TV_TRY_ASSIGN(std::string_view variant, r.text_view(first + 1));
    TV_TRY_ASSIGN(std::string_view barcode, r.text_view(first + 2));
    w.begin_object();
    w.key("barcode").string(barcode);
    w.key("unit").string(unit);
    w.key("variant").string(variant);
    w.end_object();
    return {};
}

using ChildWriter = Status (*)(const Row&, int, JsonWriter&);

// The child lists of the whole catalogue, grouped by product: each child is
// written once as JSON text into one arena, and each product that has
// children gets a slot; the children of a kind are then ordered by slot,
// keeping the statement's row order within a product.
class ChildLists {
  public:
    enum Kind { kUnits = 0, kVariants = 1, kCells = 2 };

    [[nodiscard]] Status read(db::Connection& conn, std::string_view commerce_id, Kind kind,
                              std::string_view sql, ChildWriter child) {
        TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, Params{std::string(commerce_id)}));
        Row row(st);
        std::vector<Entry>& entries = kinds_[kind].entries;
        while (true) {
            TV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            TV_TRY_ASSIGN(std::string_view product_id, row.text_view(0));
            auto it = slots_.find(product_id);
            if (it == slots_.end()) it = slots_.emplace(std::string(product_id), slot_count_++).first;
            // Each child is written as a lone value: no comma before it.
            size_t begin = arena_.size();
            JsonWriter w(arena_);
            TV_TRY(child(row, 1, w));
            entries.push_back({it->second, begin, arena_.size()});
        }
        return {};
    }

    // Orders every kind's children by slot (a stable counting sort).
    void group() {
        for (KindLists& k : kinds_) {
            k.starts.assign(slot_count_ + 1, 0);
            for (const Entry& e : k.entries) ++k.starts[e.slot + 1];
            for (size_t i = 1; i < k.starts.size(); ++i) k.starts[i] += k.starts[i - 1];
            std::vector<uint32_t> next(k.starts.begin(), k.starts.end() - 1);
            k.order.resize(k.entries.size());
            for (uint32_t i = 0; i < k.entries.size(); ++i) k.order[next[k.entries[i].slot]++] = i;
        }
    }

    // The slot of a product, or none when it has no children at all.
    std::optional<uint32_t> slot(std::string_view product_id) const {
        auto it = slots_.find(product_id);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }

    // Writes the array of one kind's children of a product.
    void write(JsonWriter& w, Kind kind, std::optional<uint32_t> slot) const {
        const KindLists& k = kinds_[kind];
        if (!slot) {
            w.raw("[]");
            return;
        }
        w.begin_array();
        for (uint32_t i = k.starts[*slot]; i < k.starts[*slot + 1]; ++i) {
            const Entry& e = k.entries[k.order[i]];
            w.raw(std::string_view(arena_).substr(e.begin, e.end - e.begin));
        }
        w.end_array();
    }

    size_t text_size() const { return arena_.size(); }

  private:
    struct Entry {
        uint32_t slot;
        size_t begin;
        size_t end;
    };
    struct KindLists {
        std::vector<Entry> entries;
        std::vector<uint32_t> starts;  // first index into `order` of each slot
        std::vector<uint32_t> order;   // entries ordered by slot
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> slots_;
    uint32_t slot_count_ = 0;
    std::string arena_;
    KindLists kinds_[3];
};

// The price cells of a product: "[]" for none, else the parsed matrix.
void write_price_matrix(JsonWriter& w, const std::optional<std::string_view>& text) {
    if (!text) {
        w.raw("[]");
        return;
    }
    std::string cells;
    append_json(cells, parse_price_matrix(std::string(*text)));
    w.raw(cells);
}

// Bytes reserved per product of the catalogue answer before writing: the
// keys and usual values of a product without children take about 250, and
// pages of the reserve that are never written cost no memory.
constexpr size_t kCatalogueBytesPerProduct = 512;

constexpr std::string_view kCatalogueCountSql =
    "SELECT COUNT(*) FROM products WHERE commerce_id=?1 AND active=1";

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

Status write_stock_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kStockSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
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
                          w.key("base_unit").string(base_unit);
                          w.key("categorie").string(category);
                          w.key("code").string(code);
                          w.key("cout").number(cost);
                          w.key("id").string(id);
                          w.key("nom").string(name);
                          w.key("prix").number(price);
                          w.key("sous_seuil").boolean(tracked && stock_min > 0 && stock <= stock_min);
                          w.key("stock").number(stock);
                          w.key("stock_min").number(stock_min);
                          w.key("suivi_stock").boolean(tracked);
                          w.end_object();
                          return {};
                      });
}

Result<json> read_stock_rows(db::Connection& conn, std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) { return write_stock_rows(conn, commerce_id, w); });
}

namespace {

// One product of the catalogue, its child lists taken from `children` when
// given (the bare product rows have none).
[[nodiscard]] Status write_catalogue_product(const Row& r, JsonWriter& w, const ChildLists* children) {
    TV_TRY_ASSIGN(std::string_view id, r.text_view(0));
    TV_TRY_ASSIGN(std::string_view code, r.text_view(1));
    TV_TRY_ASSIGN(std::string_view name, r.text_view(2));
    TV_TRY_ASSIGN(std::string_view base_unit, r.text_view(3));
    TV_TRY_ASSIGN(double stock, r.number(4));
    TV_TRY_ASSIGN(double price, r.number(5));
    TV_TRY_ASSIGN(double cost, r.number(6));
    TV_TRY_ASSIGN(std::string_view category, r.text_view(7));
    TV_TRY_ASSIGN(auto barcode, r.opt_text_view(8));
    TV_TRY_ASSIGN(bool tracked, r.flag(9));
    TV_TRY_ASSIGN(auto matrix, r.opt_text_view(10));
    std::optional<uint32_t> slot = children ? children->slot(id) : std::nullopt;
    w.begin_object();
    w.key("barcode").opt_string(barcode);
    w.key("base_unit").string(base_unit);
    w.key("categorie").string(category);
    if (children) children->write(w.key("cell_codes"), ChildLists::kCells, slot);
    w.key("code").string(code);
    w.key("cout").number(cost);
    w.key("id").string(id);
    w.key("nom").string(name);
    write_price_matrix(w.key("prices"), matrix);
    w.key("prix").number(price);
    w.key("stock").number(stock);
    w.key("suivi_stock").boolean(tracked);
    if (children) {
        children->write(w.key("units"), ChildLists::kUnits, slot);
        children->write(w.key("variants"), ChildLists::kVariants, slot);
    }
    w.end_object();
    return {};
}

}  // namespace

Result<json> read_catalogue_rows(db::Connection& conn, std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kCatalogueSql, Params{std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_catalogue_product(r, w, nullptr); });
    });
}

Status write_catalogue(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    ChildLists children;
    TV_TRY(children.read(conn, commerce_id, ChildLists::kUnits, kCatalogueUnitsSql, write_unit));
    TV_TRY(children.read(conn, commerce_id, ChildLists::kVariants, kCatalogueVariantsSql, write_variant));
    TV_TRY(children.read(conn, commerce_id, ChildLists::kCells, kCatalogueCellCodesSql, write_cell_code));
    children.group();
    TV_TRY_ASSIGN(std::optional<int64_t> count,
                  db::query_i64(conn, kCatalogueCountSql, std::string(commerce_id)));
    std::string& out = w.buffer();
    out.reserve(out.size() + 32 + children.text_size() +
                static_cast<size_t>(std::max<int64_t>(count.value_or(0), 0)) * kCatalogueBytesPerProduct);
    w.begin_object();
    w.key("produits");
    TV_TRY(write_rows(conn, kCatalogueSql, Params{std::string(commerce_id)}, w,
                      [&](const Row& r, JsonWriter& w) { return write_catalogue_product(r, w, &children); }));
    w.end_object();
    return {};
}

Result<json> read_catalogue(db::Connection& conn, std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) { return write_catalogue(conn, commerce_id, w); });
}

Result<json> read_product_unit_rows(db::Connection& conn, std::string_view product_id,
                                    std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kUnitsSql, Params{std::string(product_id), std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_unit(r, 0, w); });
    });
}

Result<json> read_product_variant_rows(db::Connection& conn, std::string_view product_id,
                                       std::string_view commerce_id) {
    return written_value([&](JsonWriter& w) {
        return write_rows(conn, kVariantsSql, Params{std::string(product_id), std::string(commerce_id)}, w,
                          [](const Row& r, JsonWriter& w) { return write_variant(r, 0, w); });
    });
}

Result<json> read_product_cell_code_rows(db::Connection& conn, std::string_view product_id,
                                         std::string_view commerce_id) {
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
        w.key("qte").number(qty);
        w.key("ref").string(ref);
        w.end_object();
        return {};
    });
}

Result<json> read_stock_movement_rows(db::Connection& conn, std::string_view product_id,
                                      std::string_view commerce_id) {
    return written_value(
        [&](JsonWriter& w) { return write_stock_movement_rows(conn, product_id, commerce_id, w); });
}

}  // namespace tarveno::read
